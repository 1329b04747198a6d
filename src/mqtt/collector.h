#pragma once
// Takes in the readings that other receivers share through the broker. Each message is read
// and checked on the client's thread (it never reaches the event loop unless it is a
// plausible reading) and handed to the loop as one reading; nothing in a message can cause
// anything but a reading to be stored. Messages that are not are counted and dropped, with
// one console line per spell of them.
//
// Thread safety: messageHandler()'s function is called on the client's thread; every other
// member is for the event loop's thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/server_database.h"
#include "mqtt/shared_readings.h"
#include "util/asio.h"

namespace quillaby::mqtt {

class Collector {
  public:
    using ReadingSink = std::function<void(CollectedReading reading)>;
    using LineSink = std::function<void(bool error, const std::string& line)>;
    struct Stats {
        std::uint64_t received = 0;    // readings of other receivers, plausible
        std::uint64_t stored = 0;      // of them
        std::uint64_t duplicates = 0;  // of them, and of this server's own while collecting
        // malformed, implausible, beyond the receivers' bound, or older than retention keeps
        std::uint64_t rejected = 0;
    };
    // A spell of bad messages ends after this long without one; the next begins with a line.
    static constexpr std::chrono::seconds kQuietSpell{60};

    Collector(asio::any_io_executor executor, std::string ownHostId, ReadingSink readings,
              LineSink lines);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // For ClientOptions::onMessage.
    std::function<void(std::string topic, std::string payload)> messageHandler();

    // What storing made of a reading (own or collected); a refused one counts as rejected.
    void noteStored(bool collected, db::HeardOutcome outcome, const std::string& receiver);

    Stats stats() const { return _stats; }

  private:
    struct Shared;
    void _rejected(const std::string& topic, const std::string& reason);

    asio::any_io_executor _executor;
    std::string _ownHostId;
    ReadingSink _readings;
    LineSink _lines;
    std::shared_ptr<Shared> _shared;
    Stats _stats;
    std::chrono::steady_clock::time_point _lastRejection{};
    bool _inSpell = false;
};

}  // namespace quillaby::mqtt
