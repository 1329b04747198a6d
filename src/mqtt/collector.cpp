/*
 * Reads messages that other receivers share and hands plausible readings to the event loop. Each
 * message is parsed on the client's thread, and the server's own messages stop there. The rest are
 * posted to the executor, where rejections are counted and readings go to the sink, so _stats is
 * only touched on the loop's thread. Each posted handler holds the Shared flag by shared_ptr, so a
 * handler that runs after destruction returns without touching the Collector. Rejections print one
 * line per spell, and a spell ends after kQuietSpell with none.
 */
#include "mqtt/collector.h"

#include <boost/asio/post.hpp>

#include "util/remote_text.h"

namespace quillaby::mqtt {
namespace {

// Topics come from the broker: as long as a message allows, and anything in them.
std::string shownTopic(const std::string& topic) {
    constexpr std::size_t kShown = 96;
    // The topic is cut to 96 bytes, with "…" added, before it is made printable.
    return util::printable(topic.size() > kShown ? topic.substr(0, kShown) + "…" : topic);
}

}  // namespace

struct Collector::Shared {
    // Outlives the Collector through the copies captured by posted handlers.
    bool alive = true;
};

Collector::Collector(asio::any_io_executor executor, std::string ownHostId, ReadingSink readings,
                     LineSink lines)
    : _executor(std::move(executor)),
      _ownHostId(std::move(ownHostId)),
      _readings(std::move(readings)),
      _lines(std::move(lines)),
      _shared(std::make_shared<Shared>()) {}

Collector::~Collector() {
    // Handlers still queued on the executor check this and return before using `this`.
    _shared->alive = false;
}

std::function<void(std::string, std::string)> Collector::messageHandler() {
    return [shared = _shared, executor = _executor, own = _ownHostId, this](std::string topic,
                                                                            std::string payload) {
        SharedMessage message = parseSharedReading(topic, payload, own, util::now());
        // The server's own readings are dropped here uncounted; they are counted through
        // noteStored when stored.
        if (std::holds_alternative<OwnMessage>(message)) return;
        asio::post(executor, [shared, this, topic = std::move(topic),
                              message = std::move(message)]() mutable {
            if (!shared->alive) return;
            if (auto* rejected = std::get_if<RejectedMessage>(&message)) {
                _rejected(topic, rejected->reason);
                return;
            }
            ++_stats.received;
            if (_readings) _readings(std::get<CollectedReading>(std::move(message)));
        });
    };
}

void Collector::noteStored(bool collected, db::HeardOutcome outcome, const std::string& receiver) {
    switch (outcome) {
        case db::HeardOutcome::stored:
            // Own readings that were stored are not counted; only collected ones are.
            if (collected) ++_stats.stored;
            break;
        case db::HeardOutcome::duplicate:
            ++_stats.duplicates;
            break;
        case db::HeardOutcome::expired:
            _rejected(receiver,
                      "a reading older than this server keeps its meter's readings "
                      "(retention)");
            break;
        case db::HeardOutcome::refused:
            _rejected(receiver, "more than " + std::to_string(db::kMaxReceivers) +
                                    " receivers are recorded already");
            break;
    }
}

void Collector::_rejected(const std::string& topic, const std::string& reason) {
    ++_stats.rejected;
    const auto now = std::chrono::steady_clock::now();
    // Every rejection extends the current spell. Rejections at 0, 30 and 80 s give one line;
    // rejections at 0 and 61 s give two.
    const bool newSpell = !_inSpell || now - _lastRejection >= kQuietSpell;
    _inSpell = true;
    _lastRejection = now;
    if (!newSpell || !_lines) return;
    _lines(true, "[mqtt] dropped a shared reading (" + shownTopic(topic) +
                     "): " + util::printable(reason) +
                     "; more such messages are only counted (mqtt.collected.rejected) until "
                     "none has come for " +
                     std::to_string(kQuietSpell.count()) + " s");
}

}  // namespace quillaby::mqtt
