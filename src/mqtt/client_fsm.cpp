/*
 * Decides, from each event the client's thread reports, the next step for that thread and the
 * console lines to print first. It also keeps the bounded queue of readings and the per-connection
 * record of discovery configs already sent. resume() takes an attempt from connect, through
 * polling until the broker answers, and then alternates pump and poll. Every end of an attempt
 * passes through _endAttempt. The closed event that follows leads to a backoff wait or to finish.
 * _lastFailure is shared by the refusal and failure paths, so the same failure repeated over many
 * attempts prints once.
 */
#include "mqtt/client_fsm.h"

#include <algorithm>
#include <utility>

namespace quillaby::mqtt {
namespace {

// The delay only matters for LinkStep::wait; every other caller leaves it at zero.
LinkAction act(LinkStep step, std::chrono::milliseconds delay = {},
               std::vector<ConsoleLine> lines = {}) {
    LinkAction action;
    action.step = step;
    action.delay = delay;
    action.lines = std::move(lines);
    return action;
}

}  // namespace

LinkFsm::LinkFsm(std::string where, LinkOptions options)
    : _where(std::move(where)),
      _options(options),
      _backoff(options.firstRetry, options.longestRetry) {}

// The library's error goes in parentheses after the reason. The line is printed only when it
// differs from the previous failure, so a broker that stays down prints once until an accepted
// login clears _lastFailure.
LinkAction LinkFsm::_fail(std::string reason, const std::string& libraryError) {
    if (!libraryError.empty()) reason += " (" + libraryError + ")";
    std::string line = "[mqtt] cannot connect to " + _where + ": " + reason;
    std::vector<ConsoleLine> shown;
    if (line != _lastFailure) shown.push_back({true, line});
    _lastFailure = std::move(line);
    return _endAttempt(LinkStep::close, std::move(shown));
}

LinkAction LinkFsm::_endAttempt(LinkStep step, std::vector<ConsoleLine> lines) {
    // Clearing this makes connected() false even though _accepted still holds; the closed handler
    // below still reads _accepted to decide on the backoff.
    _attemptOpen = false;
    return act(step, {}, std::move(lines));
}

LinkAction LinkFsm::resume(const LinkEvent& e) {
    using Kind = LinkEvent::Kind;
    switch (e.kind) {
        case Kind::start:
        case Kind::waited:
            // A stop noticed at start or after a pause ends the thread without another connect.
            if (e.stopping) return act(LinkStep::finish);
            ++_attempts;
            _attemptOpen = true;
            // Reset per attempt, so "connected" prints once per attempt and the deadline check
            // applies until the broker answers.
            _accepted = false;
            return act(LinkStep::connect);

        case Kind::setupFailed:
            return _endAttempt(LinkStep::close, {{true, e.text}});

        case Kind::connectFailed:
            return _fail(e.text, e.libraryError);

        case Kind::connectStarted:
            // The connect deadline counts from when the connect call got under way; it is checked
            // only while no answer has come.
            _connectDeadline = e.now + _options.connectLimit;
            return act(LinkStep::poll);

        case Kind::polled: {
            if (e.connack > 0) {
                std::string line = "[mqtt] " + _where + " refused the login: " + e.connackText;
                std::vector<ConsoleLine> shown;
                if (line != _lastFailure) shown.push_back({true, line});
                _lastFailure = std::move(line);
                return _endAttempt(LinkStep::close, std::move(shown));
            }
            std::vector<ConsoleLine> lines;
            // The accepted answer can be reported on more than one poll; _accepted prints the line
            // once. Clearing _lastFailure lets the same failure print again after a success.
            if (e.connack == 0 && !_accepted) {
                _accepted = true;
                _lastFailure.clear();
                lines.push_back({false, "[mqtt] connected to " + _where});
            }
            if (e.broken) {
                // A break before the login is accepted is a failed connect (close and back off);
                // after it, the unacknowledged readings are requeued.
                if (!_accepted) return _fail(e.text, e.libraryError);
                lines.push_back({true, "[mqtt] connection to " + _where + " lost: " + e.text +
                                           "; reconnecting"});
                return _endAttempt(LinkStep::requeue, std::move(lines));
            }
            if (!_accepted) {
                if (e.stopping) return _endAttempt(LinkStep::close);
                // Strictly later: a poll at exactly the deadline still waits for the answer.
                if (e.now > _connectDeadline) return _fail("no answer in time", e.libraryError);
                return act(LinkStep::poll);
            }
            return act(LinkStep::pump, {}, std::move(lines));
        }

        case Kind::pumped:
            if (!e.stopping) return act(LinkStep::poll);
            // Shutting down: what is queued goes first, then "offline", all within the limit.
            if (!e.offlineSent && e.now < e.stopDeadline && (e.drained || e.now >= e.drainUntil))
                return act(LinkStep::sendOffline);
            if (e.offlineAcked) return _endAttempt(LinkStep::disconnect);
            // No clean goodbye: closing without DISCONNECT lets the broker send the last will.
            if (e.now >= e.stopDeadline) return _endAttempt(LinkStep::close);
            return act(LinkStep::poll);

        case Kind::closed: {
            if (e.stopping) return act(LinkStep::finish);
            // Only an attempt that was accepted restarts the backoff; failed attempts keep
            // lengthening the delay up to longestRetry.
            if (_accepted) _backoff.reset();
            return act(LinkStep::wait, _backoff.next());
        }
    }
    // Reached only for a kind outside the switch; the thread then ends.
    return act(LinkStep::finish);
}

bool Outbox::push(OutMessage message) {
    // With no capacity at all the message itself is dropped.
    if (_capacity == 0) return false;
    bool kept = true;
    // When full, the oldest reading is dropped to make room, and the call reports false.
    if (_queue.size() >= _capacity) {
        _queue.pop_front();
        kept = false;
    }
    _queue.push_back(std::move(message));
    return kept;
}

std::vector<OutMessage> Outbox::take(std::size_t room) {
    const std::size_t count = std::min(room, _queue.size());
    std::vector<OutMessage> taken;
    taken.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        taken.push_back(std::move(_queue.front()));
        _queue.pop_front();
    }
    return taken;
}

void Outbox::putBack(std::vector<OutMessage> oldestFirst) {
    // Pushing to the front from newest to oldest keeps the order: [a, b] pushes b, then a, giving
    // a, b, then the rest. The queue can go over capacity here, and trim() drops the excess from
    // the front.
    for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it)
        _queue.push_front(std::move(*it));
}

std::size_t Outbox::trim() {
    std::size_t dropped = 0;
    while (_queue.size() > _capacity) {
        _queue.pop_front();
        ++dropped;
    }
    return dropped;
}

std::vector<OutMessage> ConfigLedger::due(const std::map<std::int64_t, OutMessage>& configs,
                                          bool all, Clock::time_point now) {
    std::vector<OutMessage> out;
    for (const auto& [ert, config] : configs) {
        auto sent = _sent.find(ert);
        // `all` marks every current meter as wanted, and the mark stays until its config is
        // actually sent.
        if (all) _wanted.insert(ert);
        // Fresh means it was never sent on this connection, or its payload changed since.
        const bool fresh = sent == _sent.end() || sent->second.payload != config.payload;
        const bool wantedAndDue =
            _wanted.contains(ert) && (fresh || now - sent->second.at >= _interval);
        if (fresh || wantedAndDue) {
            out.push_back(config);
            _sent[ert] = {config.payload, now};
            _wanted.erase(ert);
        }
    }
    // Meters that no longer have a config lose their pending request.
    std::erase_if(_wanted, [&](std::int64_t ert) { return !configs.contains(ert); });
    return out;
}

}  // namespace quillaby::mqtt
