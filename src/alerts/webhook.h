#pragma once
// Tells a web address of every alert raised and cleared: one JSON POST per change, in order,
// each retried with back-off until it is taken or an hour has passed. The address may carry
// a secret (a token in its path or query), so it is never printed beyond scheme, host and
// port.
// Thread safety: the event loop's thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/rules.h"
#include "util/asio.h"

namespace quillaby::alerts {

struct WebhookEvent {
    std::optional<std::int64_t> ertId;  // none for the radio
    AlertKind kind = AlertKind::radio;
    bool raised = true;  // false: cleared
    std::string since;
    std::string message;
};

// {"ert_id", "kind", "state": "raised" | "cleared", "since", "message", "host_id"}
std::string webhookJson(const WebhookEvent& event, std::string_view hostId);

// "https://host:443/…": what may be shown of a webhook address. Empty when it is no http://
// or https:// URL.
std::string shownUrl(std::string_view url);

struct WebhookOptions {
    std::chrono::milliseconds attemptLimit{10000};  // one POST, connection included
    std::chrono::milliseconds firstRetry{5000};     // doubled after each failure
    std::chrono::milliseconds longestRetry{300000};
    std::chrono::milliseconds giveUpAfter{3600000};  // from the first attempt of a change
    std::size_t capacity = 1000;                     // changes waiting; the oldest go first
};

struct WebhookStats {
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;   // given up after retries, or refused for good
    std::uint64_t dropped = 0;  // pushed out of a full queue
};

class Webhook {
  public:
    // A console line; `error` lines are failures.
    using LineSink = std::function<void(bool error, const std::string& line)>;

    // `url` must be an http:// or https:// URL (shownUrl() not empty).
    Webhook(asio::any_io_executor executor, std::string url, std::string hostId, LineSink sink,
            WebhookOptions options = {});
    ~Webhook();
    Webhook(const Webhook&) = delete;
    Webhook& operator=(const Webhook&) = delete;

    void send(WebhookEvent event);
    // Ends the exchange in flight and drops what waits; again: nothing.
    void stop();
    WebhookStats stats() const;

    // Shared with the coroutine that delivers, which may outlive the object.
    struct State;

  private:
    std::shared_ptr<State> _state;
};

}  // namespace quillaby::alerts
