#pragma once
// The broker connection's decisions, apart from the socket: when to connect, how long to back
// off, what each failure prints, when the readings go back in the queue and how shutdown says
// goodbye. The client's thread does the I/O an action names and reports what it saw as the
// next event; nothing here reads a clock or touches the network, so the rules are tested
// with sequences of events alone.
//
// Thread safety: none; the client's thread owns the machine. Outbox is guarded by the
// client's mutex.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mqtt/messages.h"
#include "util/backoff.h"

namespace quillaby::mqtt {

struct LinkOptions {
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{60000};
    std::chrono::milliseconds connectLimit{15000};
};

enum class LinkStep {
    connect,      // a new library handle and an asynchronous connect
    poll,         // run the library's loop once
    pump,         // hand the due configs and readings to the library
    sendOffline,  // publish the retained "offline", then poll
    close,        // drop the handle without DISCONNECT (the broker sends the last will)
    disconnect,   // a clean DISCONNECT, then drop the handle
    requeue,      // the unacknowledged readings go back in the queue, then drop the handle
    wait,         // pause for `delay` or until stop
    finish,       // the thread ends
};

struct ConsoleLine {
    bool error = false;
    std::string text;
    bool operator==(const ConsoleLine&) const = default;
};

struct LinkAction {
    LinkStep step = LinkStep::finish;
    std::chrono::milliseconds delay{0};  // wait only
    std::vector<ConsoleLine> lines;      // printed before the step is carried out
};

struct LinkEvent {
    using Clock = std::chrono::steady_clock;
    enum class Kind {
        start,           // the thread began
        setupFailed,     // the handle could not be made; `text` is the whole console line
        connectFailed,   // the connect call failed at once with `text`
        connectStarted,  // the connect call is under way
        polled,          // after one run of the loop
        pumped,          // after the pump, while connected
        closed,          // the handle is gone
        waited,          // the pause is over
    };
    Kind kind = Kind::start;
    Clock::time_point now{};
    bool stopping = false;
    std::string text;          // connectFailed, polled: the error of a broken connection
    std::string libraryError;  // the library's last error line this attempt
    int connack = -1;          // polled: -1 no answer yet, 0 accepted, else refused
    std::string connackText;   // polled: the refusal in words
    bool broken = false;       // polled: the loop failed or the connection closed
    // pumped: the shutdown plan and where it stands.
    Clock::time_point stopDeadline{};
    Clock::time_point drainUntil{};
    bool drained = false;  // no reading queued or unacknowledged
    bool offlineSent = false;
    bool offlineAcked = false;
};

class LinkFsm {
  public:
    LinkFsm(std::string where, LinkOptions options);
    LinkAction resume(const LinkEvent& event);

    bool connected() const { return _accepted && _attemptOpen; }
    std::uint64_t attempts() const { return _attempts; }
    std::chrono::milliseconds nextDelay() const { return _backoff.peek(); }

  private:
    LinkAction _fail(std::string reason, const std::string& libraryError);
    LinkAction _endAttempt(LinkStep step, std::vector<ConsoleLine> lines = {});

    const std::string _where;
    const LinkOptions _options;
    util::Backoff<std::chrono::milliseconds> _backoff;
    std::uint64_t _attempts = 0;
    bool _attemptOpen = false;
    bool _accepted = false;  // the broker accepted the login this attempt
    LinkEvent::Clock::time_point _connectDeadline{};
    std::string _lastFailure;  // a broker that stays away gives one line, not one per attempt
};

// The readings waiting for the broker, oldest first, bounded: when full the oldest goes.
class Outbox {
  public:
    explicit Outbox(std::size_t capacity) : _capacity(capacity) {}
    // False when a reading had to be dropped for this one (or this one, with no room at all).
    bool push(OutMessage message);
    // Up to `room` readings, oldest first, out of the queue.
    std::vector<OutMessage> take(std::size_t room);
    // Readings taken and not delivered go back in front, in their order.
    void putBack(std::vector<OutMessage> oldestFirst);
    // Drops the oldest readings beyond the capacity; returns how many.
    std::size_t trim();
    std::size_t size() const { return _queue.size(); }
    std::size_t capacity() const { return _capacity; }
    bool empty() const { return _queue.empty(); }

  private:
    std::size_t _capacity;
    std::deque<OutMessage> _queue;
};

// Which discovery configs the broker still needs on this connection. A new or changed config
// goes at once; Home Assistant's "online" asks for all of them again, but each meter's config
// is sent again at most once per interval, however often it asks (a flood of "online"
// messages must not become a flood of configs).
class ConfigLedger {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ConfigLedger(Clock::duration resendInterval = std::chrono::seconds(10))
        : _interval(resendInterval) {}
    void newConnection() {
        _sent.clear();
        _wanted.clear();
    }
    // The configs that are new or changed since they were last sent, and those asked for
    // again (`all`, now or earlier) whose last sending is an interval ago.
    std::vector<OutMessage> due(const std::map<std::int64_t, OutMessage>& configs, bool all,
                                Clock::time_point now);

  private:
    struct Sent {
        std::string payload;  // what the broker has
        Clock::time_point at;
    };
    Clock::duration _interval;
    std::map<std::int64_t, Sent> _sent;
    std::set<std::int64_t> _wanted;  // asked for again, not yet due
};

}  // namespace quillaby::mqtt
