#pragma once
// The alerts of the running server: evaluated at start and then every minute (and soon after
// the radio's state changes), on a database read connection so that the API never waits for
// them; changes stored as episodes, written to the console, sent to the webhook and handed
// to a listener (MQTT). A restart reads the standing episodes back, so it neither repeats
// nor forgets an alert.
// Thread safety: the event loop's thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alerts/evaluator.h"
#include "alerts/store.h"
#include "alerts/webhook.h"
#include "db/async/async_database.h"
#include "util/asio.h"
#include "util/environment.h"
#include "util/time.h"

namespace quillaby::alerts {

struct AlertConfig {
    double silentHours = 2;
    std::chrono::milliseconds every{60000};
    std::set<std::int64_t> listed;          // QUILLABY_MQTT_METERS
    std::optional<std::string> webhookUrl;  // a secret: shown only through shownUrl()
    WebhookOptions webhook;
    std::function<util::TimePoint()> clock = util::now;
    std::vector<std::string> warnings;  // settings that could not be used, for the console

    // QUILLABY_ALERT_SILENT_HOURS (hours, default 2), QUILLABY_ALERT_URL, QUILLABY_MQTT_METERS.
    static AlertConfig fromEnvironment(const util::Environment& env);
};

class AlertService {
  public:
    using LineSink = std::function<void(bool error, const std::string& line)>;
    // After each evaluation: the household's meters and the alerts standing.
    using Listener =
        std::function<void(const std::vector<MeterSnapshot>& meters, const std::vector<Alert>&)>;

    AlertService(asio::any_io_executor executor, db::AsyncDatabase& database, std::string hostId,
                 AlertConfig config, LineSink sink);
    ~AlertService();
    AlertService(const AlertService&) = delete;
    AlertService& operator=(const AlertService&) = delete;

    void setListener(Listener listener) { _listener = std::move(listener); }
    // Evaluates now and then every `every` until stop().
    void start();
    void stop();

    // The radio's state; an evaluation follows soon.
    void radioListening();
    void radioDown(std::string error);
    // Down for a reason whose text is the whole alert (a dongle this server cannot drive).
    void radioUnusable(std::string message);
    // The storage's state (none: all is well), judged by the server every few seconds; an
    // evaluation follows soon when a problem begins or ends.
    void storageState(std::optional<std::string> problem);

    // One evaluation (the loop's step; tests call it directly). Never throws: a failure is a
    // console line and the next evaluation tries again.
    awaitable<void> evaluate();

    // Oldest first.
    const std::vector<Alert>& standing() const { return _standing; }
    // {"alerts": [{"ert_id", "kind", "since", "message"}]}
    std::string json() const;
    std::array<std::uint64_t, kAlertKinds.size()> counts() const;
    const Webhook* webhook() const { return _webhook.get(); }

  private:
    struct Shared;
    void _report(const Changes& changes, const std::string& nowText);

    asio::any_io_executor _executor;
    db::AsyncDatabase& _database;
    std::string _hostId;
    AlertConfig _config;
    LineSink _sink;
    Listener _listener;
    RadioState _radio;
    StorageState _storage;
    std::vector<Alert> _standing;
    // Changes the database did not take (a full disk, a read-only file): they stand in memory,
    // so the alert still reaches the page, the webhook and Home Assistant, and are stored
    // with the next changes that can be.
    std::vector<EpisodeWrite> _unsaved;
    std::unique_ptr<Webhook> _webhook;
    std::shared_ptr<Shared> _shared;
    std::string _lastError;
    bool _evaluating = false;
};

// Start-up's one call: reads the configuration, prints the banner's alerts line (and any
// setting it cannot use) and starts the service.
std::unique_ptr<AlertService> startFromEnvironment(asio::any_io_executor executor,
                                                   db::AsyncDatabase& database,
                                                   const std::string& hostId,
                                                   const util::Environment& env);

}  // namespace quillaby::alerts
