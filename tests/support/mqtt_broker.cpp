/*
 * Runs a mosquitto broker as a child process and talks to it through libmosquitto.
 * TestCertificates shells out to the openssl tool. MosquittoBroker writes a configuration file
 * into its temporary folder, forks mosquitto with it and waits until the port accepts connections;
 * stop and start can repeat that cycle on the same port. TestSubscriber owns one client whose
 * library thread appends received messages under a mutex and wakes waiters through a condition
 * variable.
 */
#include "mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillaby::testing {
namespace {

// Runs a shell command and throws with the command's text when its exit status is not zero.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

bool portOpen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    caFile = d + "/ca.crt";
    certFile = d + "/server.crt";
    keyFile = d + "/server.key";
    const std::string quiet = " > /dev/null 2>&1";
    // The CA is a self-signed P-256 certificate valid for two days. Its key stays in the folder so
    // that it can sign the server certificate below.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
        "/ca.key -out " + caFile + " -days 2 -subj /CN=Quillaby-Test-CA" + quiet);
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + keyFile +
        " -out " + d + "/server.csr -subj /CN=127.0.0.1" + quiet);
    {
        // The extension file is closed at the end of this block, before openssl reads it.
        std::ofstream ext(d + "/san.ext");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    run("openssl x509 -req -in " + d + "/server.csr -CA " + caFile + " -CAkey " + d +
        "/ca.key -CAcreateserial -out " + certFile + " -days 2 -extfile " + d + "/san.ext" + quiet);
}

MosquittoBroker::MosquittoBroker(Options options)
    : _options(std::move(options)), _port(freePort()) {
    std::ofstream conf(_dir.file("mosquitto.conf"));
    conf << "per_listener_settings false\n";
    // Started as root, the broker would switch to its own user and lose the test's files.
    if (const passwd* pw = ::getpwuid(::getuid())) conf << "user " << pw->pw_name << "\n";
    conf << "listener " << _port << " 127.0.0.1\n";
    conf << "log_dest file " << _dir.file("broker.log") << "\n";
    conf << "log_type all\n";
    if (_options.user.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        // -c creates the password file, and -b takes the user and the password from the command
        // line.
        run("mosquitto_passwd -c -b " + _dir.file("passwd") + " '" + _options.user + "' '" +
            _options.password + "'");
        conf << "allow_anonymous false\npassword_file " << _dir.file("passwd") << "\n";
    }
    if (_options.tls) {
        conf << "cafile " << _options.tls->caFile << "\ncertfile " << _options.tls->certFile
             << "\nkeyfile " << _options.tls->keyFile << "\n";
    }
    if (_options.persistence) {
        // The trailing slash makes the location a folder, where the broker saves its state when it
        // stops.
        conf << "persistence true\npersistence_location " << _dir.path().string() << "/\n";
    }
    conf << _options.extraConfig;
    // The file must be complete on disk before start() forks the broker that reads it.
    conf.close();
    start();
}

MosquittoBroker::~MosquittoBroker() {
    stop();
}

std::string MosquittoBroker::url() const {
    return std::string(_options.tls ? "mqtts://" : "mqtt://") +
           "127.0.0.1:" + std::to_string(_port);
}

void MosquittoBroker::start() {
    // Calling start on a running broker does nothing.
    if (_pid > 0) return;
    // The path is built before fork, so the child only needs its c_str.
    const std::string conf = _dir.file("mosquitto.conf");
    _pid = ::fork();
    if (_pid == 0) {
        // Its output must not hold the test's pipes open should the test die first.
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Checks the port every 20 ms for up to 10 s. A child that has already exited is reaped, and
    // the method throws with the broker log attached.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!portOpen(_port)) {
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            throw std::runtime_error("mosquitto ended at start: " + log());
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("mosquitto did not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void MosquittoBroker::stop() {
    // Stopping a stopped broker does nothing. Because stop waits for the exit, the broker has
    // finished writing its state by the time stop returns.
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
}

std::string MosquittoBroker::log() const {
    std::ifstream in(_dir.file("broker.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TestSubscriber::TestSubscriber(int port, const std::string& filter, Options options) {
    static std::once_flag once;
    // The library is initialised once per process, however many subscribers are made.
    std::call_once(once, [] { mosquitto_lib_init(); });
    const bool clean = options.clientId.empty();
    // An empty client id asks the library for a clean session with an id of its own, while a given
    // id keeps a persistent session. The object itself is passed as the callbacks' user data.
    _m = mosquitto_new(clean ? nullptr : options.clientId.c_str(), clean, this);
    if (!_m) throw std::runtime_error("mosquitto_new failed");
    if (!options.user.empty())
        mosquitto_username_pw_set(_m, options.user.c_str(), options.password.c_str());
    if (!options.caFile.empty())
        mosquitto_tls_set(_m, options.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    // Runs on the library's network thread, so each message is copied into a ReceivedMessage under
    // the mutex before waiters are woken.
    mosquitto_message_callback_set(_m, [](mosquitto*, void* self, const mosquitto_message* msg) {
        auto& s = *static_cast<TestSubscriber*>(self);
        std::lock_guard lock(s._mutex);
        s._messages.push_back({msg->topic,
                               std::string(static_cast<const char*>(msg->payload),
                                           static_cast<std::size_t>(msg->payloadlen)),
                               msg->retain, msg->qos});
        s._changed.notify_all();
    });
    mosquitto_subscribe_callback_set(_m, [](mosquitto*, void* self, int, int, const int*) {
        auto& s = *static_cast<TestSubscriber*>(self);
        std::lock_guard lock(s._mutex);
        s._subscribed = true;
        s._changed.notify_all();
    });
    // A named session keeps its subscription (and its missed messages) through a broker
    // restart; the library's loop reconnects on its own.
    if (mosquitto_connect(_m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(_m);
        throw std::runtime_error("subscriber cannot connect");
    }
    // The subscribe request is queued before the loop thread starts; the broker's acknowledgement
    // then sets _subscribed through the callback above.
    mosquitto_subscribe(_m, nullptr, filter.c_str(), 1);
    mosquitto_loop_start(_m);
    std::unique_lock lock(_mutex);
    // Waits up to 10 s for the subscription acknowledgement.
    if (!_changed.wait_for(lock, std::chrono::seconds(10), [this] { return _subscribed; })) {
        throw std::runtime_error("subscription not acknowledged");
    }
}

TestSubscriber::~TestSubscriber() {
    // Disconnecting first lets the loop thread end before it is stopped and the client is
    // destroyed.
    mosquitto_disconnect(_m);
    mosquitto_loop_stop(_m, false);
    mosquitto_destroy(_m);
}

std::vector<ReceivedMessage> TestSubscriber::waitFor(
    const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
    std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    // The predicate is checked at once and on each wake, under the lock. The messages are returned
    // whether or not the predicate became true before the limit.
    _changed.wait_for(lock, limit, [&] { return done(_messages); });
    return _messages;
}

std::vector<ReceivedMessage> TestSubscriber::messages() const {
    std::lock_guard lock(_mutex);
    return _messages;
}

void TestSubscriber::clear() {
    std::lock_guard lock(_mutex);
    _messages.clear();
}

void TestSubscriber::publish(const std::string& topic, const std::string& payload, bool retain) {
    // Sent through the subscriber's own client at QoS 1, so a test can publish without opening a
    // second connection.
    mosquitto_publish(_m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      1, retain);
}

// Keeps the order of all and filters by exact topic equality, not by subscription wildcards.
std::vector<ReceivedMessage> onTopic(const std::vector<ReceivedMessage>& all,
                                     const std::string& topic) {
    std::vector<ReceivedMessage> out;
    for (const auto& m : all) {
        if (m.topic == topic) out.push_back(m);
    }
    return out;
}

}  // namespace quillaby::testing
