/*
 * Runs the alert loop. Each evaluation reads a snapshot of the standing episodes and the
 * household's meters through the database, judges them with findAlerts, compares the result
 * against what stands, and stores the difference as episode writes. Writes the database refuses
 * stay in `_unsaved`. They are folded into the next comparison through withUnsaved and into the
 * next write through unsavedWith, so memory and storage agree again once a write succeeds. The
 * radio and storage callbacks set `again` and notify `wake`, so the loop re-evaluates without
 * waiting for `every`. Shared outlives the service, so a suspended coroutine can see the service
 * is gone.
 */
#include "alerts/service.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "alerts/store.h"
#include "db/settings.h"
#include "meter/meter.h"
#include "meter/usage.h"
#include "util/event.h"
#include "util/json/json_writer.h"

namespace quillaby::alerts {
namespace {

std::int64_t clockOf(util::TimePoint tp) {
    // Formats the time point as local time text and parses it back into the usage clock's
    // microseconds. A text that does not parse yields 0.
    return meter::usage::parseTime(util::localTimeText(tp)).value_or(0);
}

std::string subject(const std::optional<std::int64_t>& ertId, AlertKind kind) {
    // For example, "<kind> at meter 123". Without an ERT id it is the kind's name alone.
    return std::string(kindName(kind)) + (ertId ? " at meter " + std::to_string(*ertId) : "");
}

// The stored standing alerts as they are in memory: less those ended, plus those raised,
// that the database has not taken yet.
std::vector<Alert> withUnsaved(std::vector<Alert> stored,
                               const std::vector<EpisodeWrite>& unsaved) {
    for (const EpisodeWrite& w : unsaved) {
        // A nonzero episode in an unsaved write can only be the end of a stored episode, so that
        // alert no longer stands. A new alert (episode 0) stands unless it was already cleared.
        if (w.alert.episode != 0) {
            std::erase_if(stored, [&](const Alert& a) { return a.episode == w.alert.episode; });
        } else if (!w.cleared) {
            stored.push_back(w.alert);
        }
    }
    return stored;
}

// The writes of `changes`, after those still unsaved. An alert raised and ended before it
// could be stored is stored as one closed episode.
std::vector<EpisodeWrite> unsavedWith(std::vector<EpisodeWrite> writes, const Changes& changes,
                                      const std::string& nowText) {
    for (const Alert& a : changes.cleared) {
        bool pending = false;
        for (EpisodeWrite& w : writes) {
            // A cleared alert that was never stored (episode 0) closes its matching unsaved start,
            // found by meter and kind. This way one closed episode is written instead of a start
            // plus an end.
            if (a.episode == 0 && w.alert.episode == 0 && !w.cleared &&
                w.alert.meterId == a.meterId && w.alert.kind == a.kind) {
                w.cleared = nowText;
                pending = true;
            }
        }
        // Otherwise the alert is written with its clear time. storeEpisodes ends a stored episode
        // by its id, and stores one with episode 0 as a closed episode.
        if (!pending) writes.push_back({a, nowText});
    }
    for (const Finding& f : changes.raised)
        writes.push_back({{0, f.meterId, f.ertId, f.kind, nowText, f.message}, std::nullopt});
    return writes;
}

// The standing alerts with `changes` made in memory only.
std::vector<Alert> applied(std::vector<Alert> standing, const Changes& changes,
                           const std::string& nowText) {
    for (const Alert& c : changes.cleared) {
        std::erase_if(standing, [&](const Alert& a) {
            // All unstored alerts share episode 0, so meter and kind are also compared. This
            // removes only the cleared one.
            return a.episode == c.episode && a.meterId == c.meterId && a.kind == c.kind;
        });
    }
    for (const Finding& f : changes.raised)
        standing.push_back({0, f.meterId, f.ertId, f.kind, nowText, f.message});
    return standing;
}

}  // namespace

AlertConfig AlertConfig::fromEnvironment(const util::Environment& env) {
    AlertConfig config;
    if (const auto hours = env("QUILLABY_ALERT_SILENT_HOURS"); hours && !hours->empty()) {
        char* end = nullptr;
        const double value = std::strtod(hours->c_str(), &end);
        // The whole text must parse. For example, "2h" stops at 'h' and is rejected, as are inf,
        // NaN, zero and negative values, which keep the default of 2. "1.5" gives 1.5.
        if (end != hours->c_str() + hours->size() || !std::isfinite(value) || value <= 0) {
            config.warnings.push_back("QUILLABY_ALERT_SILENT_HOURS: '" + *hours +
                                      "' is no positive number of hours; using 2");
        } else {
            config.silentHours = value;
        }
    }
    if (const auto url = env("QUILLABY_ALERT_URL"); url && !url->empty()) {
        // An empty shownUrl means the URL did not parse. The warning does not quote the value.
        if (shownUrl(*url).empty()) {
            // Not even a part of it is shown: it may hold a token.
            config.warnings.push_back(
                "QUILLABY_ALERT_URL is no http:// or https:// URL; the webhook stays off");
        } else {
            config.webhookUrl = *url;
        }
    }
    // A variable that is present replaces the empty set, whatever it parses to.
    if (const auto meters = env("QUILLABY_MQTT_METERS"))
        config.listed = meter::parseMeterIdList(*meters);
    return config;
}

// What the loop's coroutine may still reach after the service is gone.
struct AlertService::Shared {
    explicit Shared(asio::any_io_executor executor) : wake(executor) {}
    util::Event wake;  // evaluate now: the radio changed, or the service ends
    // Cleared by the destructor. The coroutine checks it after every suspension, before it touches
    // `this`.
    bool alive = true;
    bool stopped = false;
    bool started = false;
    bool again = false;  // something changed during an evaluation: evaluate once more
};

AlertService::AlertService(asio::any_io_executor executor, db::AsyncDatabase& database,
                           std::string hostId, AlertConfig config, LineSink sink)
    : _executor(executor),
      _database(database),
      _hostId(std::move(hostId)),
      _config(std::move(config)),
      _sink(std::move(sink)),
      _shared(std::make_shared<Shared>(executor)) {
    if (_config.webhookUrl) {
        _webhook = std::make_unique<Webhook>(executor, *_config.webhookUrl, _hostId, _sink,
                                             _config.webhook);
    }
}

AlertService::~AlertService() {
    // The coroutine holds its own copy of `_shared`. Waking it lets it see `alive` is false and
    // end without using the destroyed service.
    _shared->alive = false;
    _shared->wake.notify();
}

void AlertService::start() {
    // A second call does nothing, so at most one loop runs per service.
    if (_shared->started) return;
    _shared->started = true;
    auto shared = _shared;
    asio::co_spawn(
        _executor,
        [this, shared]() -> awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            while (shared->alive && !shared->stopped) {
                co_await evaluate();
                if (!shared->alive || shared->stopped) co_return;
                // A change arrived during the last evaluation: evaluate again at once rather than
                // wait.
                if (std::exchange(shared->again, false)) continue;
                // Resumes on whichever comes first, a notify or the `every` deadline.
                co_await (shared->wake.wait() ||
                          util::watchdog(std::chrono::steady_clock::now() + _config.every));
            }
        },
        asio::detached);
}

void AlertService::stop() {
    _shared->stopped = true;
    _shared->wake.notify();
    // Stopping the webhook drops its queued events.
    if (_webhook) _webhook->stop();
}

void AlertService::radioListening() {
    // The listening start is in the usage clock, and silentHolds measures silence from it.
    _radio = {RadioState::State::listening, clockOf(_config.clock()), {}};
    _shared->again = true;
    _shared->wake.notify();  // the loop evaluates at once
}

void AlertService::radioUnusable(std::string message) {
    radioDown(message);
    // radioDown keeps only the first line of its text; this then restores the whole message.
    _radio.message = std::move(message);
}

void AlertService::storageState(std::optional<std::string> problem) {
    // An evaluation follows only when the state is first known or a problem begins or ends. A new
    // text for a continuing problem is stored without one.
    const bool changed = !_storage.known || _storage.problem.has_value() != problem.has_value();
    _storage = {true, std::move(problem)};
    if (!changed) return;
    _shared->again = true;
    _shared->wake.notify();
}

void AlertService::radioDown(std::string error) {
    // The first line names the error; the rest is advice for the console.
    _radio = {RadioState::State::down, 0, error.substr(0, error.find('\n'))};
    _shared->again = true;
    _shared->wake.notify();
}

namespace {
struct Snapshot {
    std::vector<Alert> standing;
    std::vector<MeterSnapshot> meters;
    std::string waterUnit;
};
}  // namespace

awaitable<void> AlertService::evaluate() {
    // `_evaluating` is cleared only at the end. A call that arrives meanwhile returns at once, and
    // the loop's `again` flag brings the next pass.
    if (_evaluating) co_return;  // one at a time: the episodes written are judged next time
    _evaluating = true;
    auto shared = _shared;
    const util::TimePoint at = _config.clock();
    const std::int64_t now = clockOf(at);
    const std::string nowText = util::localTimeText(at);
    std::string failure;
    try {
        // Captures `listed` and `now` by value, because the read runs on the database's connection
        // after this coroutine suspends.
        auto read = [listed = _config.listed, now](db::ServerDatabase& d) {
            Snapshot s;
            s.standing = standingAlerts(d);
            s.meters = householdMeters(d, listed, now);
            s.waterUnit = db::Settings(d).waterUnit();
            return s;
        };
        Snapshot snapshot = co_await _database.read(std::move(read));
        // The service may have been destroyed while the read was pending.
        if (!shared->alive) co_return;
        const auto silentFor =
            static_cast<std::int64_t>(std::llround(_config.silentHours * meter::usage::kHour));
        // Judged against what memory holds, which includes earlier changes the database has not
        // taken.
        std::vector<Alert> standing = withUnsaved(std::move(snapshot.standing), _unsaved);
        const std::vector<Finding> found = findAlerts(snapshot.meters, standing, _radio, now,
                                                      silentFor, snapshot.waterUnit, _storage);
        Changes changes = compare(standing, found);
        // The new writes follow every unsaved one, so all of them are sent again together.
        std::vector<EpisodeWrite> writes = unsavedWith(_unsaved, changes, nowText);
        if (!writes.empty()) {
            std::string unwritten;
            try {
                auto write = [writes](db::ServerDatabase& d) { return storeEpisodes(d, writes); };
                // On success the standing alerts are read back from the database, so new episodes
                // carry their stored ids.
                standing = co_await _database.write(std::move(write));
                _unsaved.clear();
            } catch (const std::exception& e) {
                unwritten = e.what();
            }
            if (!shared->alive) co_return;
            if (!unwritten.empty()) {
                // Every write is kept for the next attempt, and the standing alerts are updated in
                // memory only.
                _unsaved = std::move(writes);
                standing = applied(std::move(standing), changes, nowText);
                failure =
                    "cannot store the alerts (they stand in memory until it can): " + unwritten;
            }
        }
        _standing = std::move(standing);
        _report(changes, nowText);
        if (_listener) _listener(snapshot.meters, _standing);
    } catch (const std::exception& e) {
        // The snapshot read or the judging threw, so `_standing` is left as it was.
        failure = "cannot evaluate the alerts: " + std::string(e.what());
    }
    if (!shared->alive) co_return;
    _evaluating = false;
    // Said once, not every minute while it lasts.
    if (!failure.empty() && failure != _lastError && _sink) _sink(true, "[alerts] " + failure);
    _lastError = failure;
}

void AlertService::_report(const Changes& changes, const std::string& nowText) {
    for (const Alert& a : changes.cleared) {
        if (_sink)
            _sink(false, "[alerts] cleared: " + subject(a.ertId, a.kind) + " (raised " +
                             a.since.substr(0, 16) + ")");
        if (_webhook) _webhook->send({a.ertId, a.kind, false, a.since, a.message});
    }
    for (const Finding& f : changes.raised) {
        if (_sink) _sink(false, "[alerts] raised: " + subject(f.ertId, f.kind) + ": " + f.message);
        // A cleared event carries the time it was raised, and a raised event carries `nowText`.
        if (_webhook) _webhook->send({f.ertId, f.kind, true, nowText, f.message});
    }
}

std::string AlertService::json() const {
    util::JsonWriter w;
    w.beginObject();
    w.key("alerts").beginArray();
    for (const Alert& a : _standing) {
        w.beginObject();
        w.field("ert_id", a.ertId);
        w.field("kind", kindName(a.kind));
        w.field("since", a.since);
        w.field("message", a.message);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.take();
}

std::array<std::uint64_t, kAlertKinds.size()> AlertService::counts() const {
    std::array<std::uint64_t, kAlertKinds.size()> counts{};
    // Relies on each kind's value being below kAlertKinds.size().
    for (const Alert& a : _standing) ++counts[static_cast<std::size_t>(a.kind)];
    return counts;
}

std::unique_ptr<AlertService> startFromEnvironment(asio::any_io_executor executor,
                                                   db::AsyncDatabase& database,
                                                   const std::string& hostId,
                                                   const util::Environment& env) {
    AlertConfig config = AlertConfig::fromEnvironment(env);
    for (const auto& warning : config.warnings) std::cerr << "[alerts] " << warning << std::endl;
    std::string hours = std::to_string(config.silentHours);
    // std::to_string gives six decimals. For example, "2.000000" becomes "2." and then "2", and
    // "1.500000" becomes "1.5".
    hours.erase(hours.find_last_not_of('0') + 1);
    if (hours.back() == '.') hours.pop_back();
    std::cout << "Alerts:  leak, silent after " << hours << " h, high usage"
              << (config.webhookUrl ? "; webhook " + shownUrl(*config.webhookUrl)
                                    : std::string("; no webhook (QUILLABY_ALERT_URL)"))
              << std::endl;
    auto service = std::make_unique<AlertService>(
        executor, database, hostId, std::move(config), [](bool error, const std::string& line) {
            (error ? std::cerr : std::cout) << line << std::endl;
        });
    service->start();
    return service;
}

}  // namespace quillaby::alerts
