// Several receivers, one household: this server's readings shared with the others through
// the broker, and the others' readings collected here.
#include <cmath>
#include <iostream>

#include "meter/meter.h"
#include "mqtt/shared_readings.h"
#include "server/reading_handler.h"
#include "server/server.h"
#include "util/remote_text.h"

namespace quillaby::server {
namespace {

void printLine(bool error, const std::string& line) {
    // A line may carry what a sender on the broker wrote.
    (error ? std::cerr : std::cout) << util::printable(line) << std::endl;
}

// Meters whose newest forwarded time is remembered, at most; a transmitter in range can make
// up ERT ids at will, and forgetting one costs at most an older reading listed once.
constexpr std::size_t kForwardedMeters = 20000;

}  // namespace

void Server::_startBroker() {
    const auto settings = mqtt::ShareSettings::fromEnvironment(_effective);
    for (const std::string& error : settings.errors) printLine(true, "[mqtt] " + error);
    if (settings.share != mqtt::ShareMode::off) {
        _share = std::make_unique<mqtt::ReadingShare>(_io.get_executor(), *_asyncDatabase,
                                                      settings.share, printLine);
    }
    if (settings.collect) {
        _collector = std::make_unique<mqtt::Collector>(
            _io.get_executor(), _hostId,
            [this](mqtt::CollectedReading reading) { _onCollected(std::move(reading)); },
            printLine);
    }
    std::string filter;
    _mqtt = mqtt::startFromEnvironment(
        _io.get_executor(), *_asyncDatabase, _hostId, _effective,
        [this, &filter](mqtt::ClientOptions& options, const mqtt::MqttConfig& config) {
            if (_share) options.onShareAcked = _share->ackHandler();
            if (!_collector) return;
            filter = mqtt::collectFilter(config.prefix);
            options.persistentSession = true;
            options.subscriptions.push_back(filter);
            options.onMessage = _collector->messageHandler();
        });
    if (!_mqtt) {
        if (_share || _collector)
            printLine(true,
                      "[mqtt] sharing and collecting readings need QUILLABY_MQTT_URL; they stay "
                      "off");
        _share.reset();
        _collector.reset();
        return;
    }
    if (!_share && !_collector) return;
    _store->setReceivers(_hostId,
                         [this](const std::vector<StoredReading>& group) { _onStored(group); });
    if (_share) {
        const std::string topic = mqtt::sharedReadingsTopic(_mqtt->topics());
        printLine(false, std::string("MQTT:    sharing ") +
                             (settings.share == mqtt::ShareMode::all ? "every reading"
                                                                     : "the household's readings") +
                             " on " + topic);
        _share->start(_mqtt->client(), topic);
    }
    if (_collector)
        printLine(false, "MQTT:    collecting the readings of the receivers on " + filter);
}

void Server::_onCollected(mqtt::CollectedReading reading) {
    if (!_store) return;
    if (reading.signalDb) reading.reading.signalDb = static_cast<float>(*reading.signalDb);
    _store->add(reading.reading, {.receiver = std::move(reading.receiver),
                                  .typeKnown = reading.typeKnown,
                                  .deduplicate = true});
}

void Server::_onStored(const std::vector<StoredReading>& group) {
    for (const StoredReading& s : group) {
        const bool own = s.heard.receiver.empty();
        if (_collector) _collector->noteStored(!own, s.result.outcome, s.heard.receiver);
        if (s.result.outcome != db::HeardOutcome::stored) continue;
        if (own && _share) {
            std::optional<double> signalDb;
            // To the tenth of a dB, as the dongle's figures are shown everywhere else.
            if (s.reading.signalDb) signalDb = std::round(*s.reading.signalDb * 10.0) / 10.0;
            _share->stored(s.result.readingId, s.reading.ertId, signalDb);
        }
        if (!own) std::cout << readingLine(s.reading) << " (receiver " << s.heard.receiver << ")\n";
        if (_collector) _forward(s.reading);
    }
    std::cout << std::flush;
}

void Server::_forward(const meter::Reading& reading) {
    auto [newest, added] = _newestForwarded.try_emplace(reading.ertId, reading.timestamp);
    if (!added) {
        if (reading.timestamp <= newest->second) return;
        newest->second = reading.timestamp;
    } else if (_newestForwarded.size() > kForwardedMeters) {
        _newestForwarded.clear();
        _newestForwarded.emplace(reading.ertId, reading.timestamp);
    }
    _recent.push_front(meter::RecentEntry{reading.ertId, reading.protocol, reading.consumption,
                                          util::localTimeText(reading.timestamp)});
    // A hidden meter is a neighbour's: stored, but not published.
    if (_mqtt && !_owner->hidden.contains(reading.ertId)) _mqtt->publish(reading);
}

}  // namespace quillaby::server
