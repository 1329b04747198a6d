#pragma once
// A real mosquitto broker for tests, on a free port of 127.0.0.1 with a configuration the
// test writes, and a small subscriber that records what arrives.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "process.h"

struct mosquitto;

namespace quillaby::testing {

// A test CA and a server certificate for 127.0.0.1 signed by it, made with the openssl tool.
struct TestCertificates {
    explicit TestCertificates(const std::filesystem::path& dir);
    std::string caFile, certFile, keyFile;
};

class MosquittoBroker {
  public:
    struct Options {
        std::string user;  // with a user, anonymous clients are refused
        std::string password;
        const TestCertificates* tls = nullptr;  // TLS listener instead of plain
        bool persistence = false;               // keeps sessions across restart()
        std::string extraConfig;                // appended to the configuration as it is
    };

    explicit MosquittoBroker(Options options);
    ~MosquittoBroker();

    int port() const { return _port; }
    std::string url() const;  // mqtt://127.0.0.1:PORT (mqtts:// with TLS)
    void stop();              // SIGTERM and wait: the broker saves its state
    void start();             // again on the same port
    // The broker's log so far, for failure messages.
    std::string log() const;
    pid_t pid() const { return _pid; }  // -1 while stopped

  private:
    TempDir _dir;
    Options _options;
    int _port;
    pid_t _pid = -1;
};

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
    int qos = 0;
};

class TestSubscriber {
  public:
    struct Options {
        std::string clientId;  // empty: a clean session with a random id
        std::string caFile;    // for a TLS broker
        std::string user, password;
    };
    // Connects and subscribes to `filter` at QoS 1; throws when that does not work in time.
    TestSubscriber(int port, const std::string& filter, Options options);
    TestSubscriber(int port, const std::string& filter) : TestSubscriber(port, filter, Options{}) {}
    ~TestSubscriber();

    // Waits until `done` holds for the messages received so far; returns them either way.
    std::vector<ReceivedMessage> waitFor(
        const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<ReceivedMessage> messages() const;
    void clear();
    void publish(const std::string& topic, const std::string& payload, bool retain = false);

  private:
    mosquitto* _m = nullptr;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<ReceivedMessage> _messages;
    bool _subscribed = false;
};

// Messages on one topic, in arrival order.
std::vector<ReceivedMessage> onTopic(const std::vector<ReceivedMessage>& all,
                                     const std::string& topic);

}  // namespace quillaby::testing
