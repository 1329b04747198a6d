#pragma once
// The connection to the broker, on a thread of its own so that neither the event loop nor
// the decoder ever waits for the network: connecting with back-off (1 s doubling to 60 s),
// the availability message and its last will, the discovery configs, and the readings in
// order at QoS 1 out of a bounded queue that drops its oldest entry when full.
//
// Thread safety: every public member may be called from any thread; events (console lines,
// connection changes) go to the sink given at construction, called on the client's thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client_fsm.h"
#include "mqtt/messages.h"
#include "mqtt/mqtt_config.h"

namespace quillaby::mqtt {

struct ClientOptions {
    std::size_t queueCapacity = 10000;
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{60000};
    std::chrono::milliseconds connectLimit{15000};  // TCP, TLS and CONNACK together
    int keepAliveSeconds = 30;
    std::size_t inFlight = 64;  // readings handed to the library and not yet acknowledged
    // Home Assistant's "online" sends a meter's config again at most this often.
    std::chrono::milliseconds configResendInterval{10000};
    // A collector's broker keeps its subscriptions and the messages that arrive while it is
    // away (clean session off, under the stable client id), so a restart loses nothing.
    bool persistentSession = false;
    std::vector<std::string> subscriptions;  // at QoS 1, besides Home Assistant's status
    std::size_t shareInFlight = 64;          // shared readings not yet acknowledged
    // Called on the client's thread: a message on one of `subscriptions`, and the id of a
    // shared reading the broker has acknowledged.
    std::function<void(std::string topic, std::string payload)> onMessage;
    std::function<void(std::int64_t id)> onShareAcked;
};

struct ClientStats {
    bool connected = false;
    std::size_t queued = 0;         // readings waiting, including unacknowledged ones
    std::uint64_t dropped = 0;      // readings pushed out of a full queue
    std::uint64_t published = 0;    // readings the broker acknowledged
    std::uint64_t attempts = 0;     // connection attempts so far
    std::size_t sharesWaiting = 0;  // shared readings handed over, not yet acknowledged
};

class MqttClient {
  public:
    // A console line: `error` lines are failures (standard error), the rest progress.
    using LineSink = std::function<void(bool error, std::string line)>;

    MqttClient(MqttConfig config, Topics topics, LineSink sink, ClientOptions options = {});
    // Stops without the offline message if stop() was not called.
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    void start();
    // Publishes "offline" (after what is queued, as far as `limit` allows), disconnects and
    // joins the thread. Blocks for at most about `limit`; call it off the event loop.
    void stop(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

    // Queues one state message; the oldest queued one is dropped when the queue is full.
    void publishReading(OutMessage message);
    // The discovery configs of the published meters by ERT id. Configs that are new or
    // changed go out at once; all of them go out at every connection and when Home
    // Assistant announces itself.
    void setConfigs(std::map<std::int64_t, OutMessage> configs);
    // One of this server's readings for the other receivers (not retained), sent in the
    // order given and again after a broken connection until the broker acknowledges it;
    // `id` then comes back through onShareAcked. Not bounded here: the caller keeps a window.
    void share(std::int64_t id, OutMessage message);

    ClientStats stats() const;

  private:
    struct Connection;
    struct Share {
        std::int64_t id;
        OutMessage message;
    };
    void _run();
    // Each carries out one step of the machine and returns what it saw.
    LinkEvent _connect(std::unique_ptr<Connection>& c);
    LinkEvent _poll(Connection& c);
    LinkEvent _pumped(Connection& c, const LinkEvent& polled);
    void _pump(Connection& c);
    void _requeue(Connection& c);
    bool _isStopping() const;
    // Counts readings dropped from the full queue (under the lock); true when an episode of
    // drops begins, which is worth one line.
    bool _countDropped(std::size_t n);
    void _dropLine();
    void _waitBeforeRetry(std::chrono::milliseconds delay);
    void _line(bool error, std::string line);

    const MqttConfig _config;
    const Topics _topics;
    const LineSink _sink;
    const ClientOptions _options;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::chrono::steady_clock::time_point _stopDeadline;
    std::chrono::steady_clock::time_point _stopDrainUntil;  // then "offline" goes, queue or not
    Outbox _outbox;
    std::deque<Share> _shares;
    std::map<std::int64_t, OutMessage> _configs;
    ConfigLedger _sentConfigs;
    bool _resendConfigs = false;
    bool _dropping = false;  // within an episode of drops: one line for all of it

    std::atomic<bool> _connected{false};
    std::atomic<std::uint64_t> _dropped{0};
    std::atomic<std::uint64_t> _published{0};
    std::atomic<std::uint64_t> _attempts{0};
    std::atomic<std::size_t> _inFlightCount{0};
    std::atomic<std::size_t> _shareInFlightCount{0};
    std::jthread _thread;
};

}  // namespace quillaby::mqtt
