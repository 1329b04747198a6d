/*
 * Drives a headless Chromium through the DevTools protocol for end-to-end tests. The constructor
 * starts the browser with a throw-away profile and debugging port 0, reads the WebSocket address
 * it reports on stderr and connects. Every command then goes through Browser::call, which writes a
 * JSON message with a fresh id and reads until the matching answer, passing messages without an id
 * to _onEvent. _onEvent collects script and log errors into _problems and load events into
 * _loaded, which navigate polls. Page objects share the browser's one connection and add their
 * session id to each call.
 */
#include "browser.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace quillaby::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ws://127.0.0.1:PORT/devtools/browser/ID -> port and path.
std::pair<std::string, std::string> splitWsUrl(const std::string& url) {
    const std::string prefix = "ws://127.0.0.1:";
    if (!url.starts_with(prefix)) throw std::runtime_error("unexpected DevTools address " + url);
    const std::size_t slash = url.find('/', prefix.size());
    return {url.substr(prefix.size(), slash - prefix.size()), url.substr(slash)};
}

// Builds one line from a DevTools exceptionDetails object: its text, then the exception's
// description and the script URL when present.
std::string describeException(const nlohmann::json& details) {
    std::string text = details.value("text", "exception");
    if (details.contains("exception"))
        text += ": " + details["exception"].value("description", std::string());
    if (details.contains("url")) text += " (" + details.value("url", std::string()) + ")";
    return text;
}

}  // namespace

// Synchronous WebSocket to the browser on a private io_context; read runs the context only while
// it waits.
struct Browser::Connection {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;

    // One message, or none when the limit passes first.
    std::optional<std::string> read(std::chrono::milliseconds limit) {
        // Stays empty until the completion handler runs, which tells a finished read apart from an
        // expired limit.
        std::optional<boost::system::error_code> done;
        ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { done = ec; });
        // restart is needed because the previous run_for or run left the context stopped.
        io.restart();
        io.run_for(limit);
        if (!done) {
            // The read is cancelled with the socket; the stream is no use afterwards.
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).cancel(ignored);
            io.restart();
            // Runs until the cancelled read's handler has completed, so no handler is left
            // referring to done after this frame ends.
            io.run();
            return std::nullopt;
        }
        if (*done) throw boost::system::system_error(*done, "DevTools connection");
        std::string text = beast::buffers_to_string(buffer.data());
        // Empties the buffer so the next message does not append to this one.
        buffer.consume(buffer.size());
        return text;
    }
};

// Checks each PATH directory in order for an executable chromium, then chromium-browser; without
// PATH it searches /usr/bin and /bin.
std::optional<std::filesystem::path> Browser::find() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const auto candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return std::nullopt;
}

Browser::Browser(const std::filesystem::path& program) {
    Process::Options options;
    options.args = {"--headless",
                    "--no-sandbox",
                    "--disable-gpu",
                    "--disable-quic",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--hide-scrollbars",
                    "--user-data-dir=" + _profile.path().string(),
                    "--remote-debugging-address=127.0.0.1",
                    "--remote-debugging-port=0",
                    "about:blank"};
    options.workDir = _profile.path();
    _process = std::make_unique<Process>(program, options);
    // Waits up to 60 seconds for the line giving the DevTools WebSocket address; with port 0 the
    // browser picks the port and this line reports it.
    const auto lines = _process->readUntil(Process::Stream::Err, "DevTools listening on ",
                                           std::chrono::seconds(60), true);
    // The last line read is the announcing one; the URL follows the prefix.
    const std::string url = lines.back().substr(std::string("DevTools listening on ").size());
    const auto [port, path] = splitWsUrl(url);
    _connection = std::make_unique<Connection>();
    auto& socket = beast::get_lowest_layer(_connection->ws);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(std::stoi(port))));
    // Answers such as full-page screenshots can be large, so the message limit is raised to 256
    // MiB.
    _connection->ws.read_message_max(256 * 1024 * 1024);
    _connection->ws.handshake("127.0.0.1:" + port, path);
}

Browser::~Browser() {
    try {
        // Asks the browser to quit with a short limit before waiting for the process.
        if (_connection) call("Browser.close", Json::object(), {}, std::chrono::seconds(5));
    } catch (...) {
        // It goes anyway: the process is killed below when it has not ended.
    }
    if (_process) _process->wait(std::chrono::seconds(10));
}

// Sends one command and blocks until the answer with the same id arrives or limit passes. Events
// read meanwhile go to _onEvent, and answers carrying other ids, such as late answers to earlier
// calls that timed out, are dropped. An error answer throws, and so does running out of time.
Browser::Json Browser::call(const std::string& method, Json params, const std::string& session,
                            std::chrono::milliseconds limit) {
    const int id = _nextId++;
    Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    // Without a session the command goes to the browser itself; with one it goes to that page's
    // target over the same connection.
    if (!session.empty()) message["sessionId"] = session;
    _connection->ws.write(asio::buffer(message.dump()));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time shrinks with each message read, so a stream of events cannot stretch
        // the wait past the deadline.
        const auto text = left.count() > 0 ? _connection->read(left) : std::nullopt;
        if (!text) throw std::runtime_error("no answer from the browser to " + method);
        Json answer = Json::parse(*text);
        if (!answer.contains("id")) {
            _onEvent(answer);
            continue;
        }
        if (answer["id"] != id) continue;
        if (answer.contains("error"))
            throw std::runtime_error(method + " failed: " + answer["error"].dump());
        return answer["result"];
    }
}

// Keeps uncaught exceptions, console.error and console.assert calls and error-level log entries as
// text in _problems; load events are noted by session id for navigate.
void Browser::_onEvent(const Json& message) {
    const std::string method = message.value("method", std::string());
    const Json& params = message.contains("params") ? message["params"] : Json::object();
    if (method == "Runtime.exceptionThrown") {
        _problems.push_back("uncaught " + describeException(params["exceptionDetails"]));
    } else if (method == "Runtime.consoleAPICalled") {
        const std::string type = params.value("type", std::string());
        if (type == "error" || type == "assert")
            _problems.push_back("console." + type + ": " + params["args"].dump());
    } else if (method == "Log.entryAdded") {
        const Json& entry = params["entry"];
        if (entry.value("level", std::string()) == "error")
            _problems.push_back(entry.value("source", std::string()) + ": " +
                                entry.value("text", std::string()) + " " +
                                entry.value("url", std::string()));
    } else if (method == "Page.loadEventFired") {
        _loaded.push_back(message.value("sessionId", std::string()));
    }
}

std::vector<std::string> Browser::takeProblems() {
    // Hands over the problems collected so far and leaves the list empty, so each check sees only
    // new ones.
    return std::exchange(_problems, {});
}

// Opens a blank tab and attaches with flatten so its commands can carry a sessionId on the one
// connection, then enables the domains whose events _onEvent reads; without them no problems or
// load events would arrive.
Browser::Page Browser::newPage() {
    const std::string target = call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
    const std::string session =
        call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
    for (const char* domain : {"Runtime.enable", "Log.enable", "Page.enable"})
        call(domain, {}, session);
    return Page(*this, session);
}

void Browser::Page::resize(int width, int height, bool mobile) {
    // Overrides the viewport size at a device scale factor of 1, optionally emulating a mobile
    // device.
    _browser.call(
        "Emulation.setDeviceMetricsOverride",
        {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}},
        _session);
}

Browser::Json Browser::Page::call(const std::string& method, Json params) {
    return _browser.call(method, std::move(params), _session);
}

void Browser::Page::press(const std::string& key) {
    // The codes a keyboard sends, so that the page's default actions (focus moves, a
    // summary opening) happen as for a person.
    static const std::map<std::string, std::pair<int, std::string>> codes = {
        {"Tab", {9, "\t"}},    {"Enter", {13, "\r"}},    {"ArrowLeft", {37, ""}},
        {"ArrowUp", {38, ""}}, {"ArrowRight", {39, ""}}, {"ArrowDown", {40, ""}}};
    const auto found = codes.find(key);
    // Only the six keys in the table are supported; any other throws.
    if (found == codes.end()) throw std::invalid_argument("no key code for " + key);
    const auto& [code, text] = found->second;
    // A key with text is sent as keyDown carrying that text, so the page sees typed input; a key
    // without text is a rawKeyDown.
    Json down{{"type", text.empty() ? "rawKeyDown" : "keyDown"},
              {"key", key},
              {"code", key},
              {"windowsVirtualKeyCode", code}};
    if (!text.empty()) down["text"] = text;
    _browser.call("Input.dispatchKeyEvent", down, _session);
    _browser.call("Input.dispatchKeyEvent",
                  {{"type", "keyUp"}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", code}},
                  _session);
}

void Browser::Page::colorScheme(const std::string& scheme) {
    // Emulates the prefers-color-scheme media feature for this page only, for example "dark".
    _browser.call(
        "Emulation.setEmulatedMedia",
        {{"features", Json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}},
        _session);
}

void Browser::Page::navigate(const std::string& url) {
    // Drops this session's earlier load marks so that only a load after this navigation ends the
    // wait below.
    std::erase(_browser._loaded, _session);
    const Json result = _browser.call("Page.navigate", {{"url", url}}, _session);
    if (result.contains("errorText"))
        throw std::runtime_error("navigation to " + url + " failed: " + result["errorText"].dump());
    // A change of the fragment only does not load the page again.
    if (!result.contains("loaderId")) return;
    // Polls for up to 20 seconds until _onEvent records a load event for this session.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::find(_browser._loaded.begin(), _browser._loaded.end(), _session) ==
           _browser._loaded.end()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("no load event for " + url);
        // Any call pumps the events that came before its answer.
        _browser.call("Runtime.evaluate", {{"expression", "0"}}, _session);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs the expression in the page, awaiting it when it returns a promise, and returns its value as
// JSON; a thrown script error becomes a std::runtime_error, and a result without a value, such as
// undefined, comes back as null JSON.
Browser::Json Browser::Page::evaluate(const std::string& expression) {
    const Json result = _browser.call(
        "Runtime.evaluate",
        {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, _session);
    if (result.contains("exceptionDetails"))
        throw std::runtime_error("script failed: " + describeException(result["exceptionDetails"]) +
                                 " in " + expression);
    return result["result"].value("value", Json());
}

bool Browser::Page::waitFor(const std::string& expression, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Boolean() turns any truthy result into true, so only a truthy expression ends the wait;
        // script errors from evaluate propagate.
        const Json value = evaluate("Boolean(" + expression + ")");
        if (value == true) return true;
        // The expression is evaluated at least once, even with a zero limit.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The protocol sends the PNG base64-encoded; decoded_size is an upper bound, so the string is
// shrunk to the bytes decode actually wrote.
std::string Browser::Page::screenshot() {
    const std::string encoded =
        _browser.call("Page.captureScreenshot", {{"format", "png"}}, _session)["data"];
    std::string png(beast::detail::base64::decoded_size(encoded.size()), '\0');
    const auto [written, read] =
        beast::detail::base64::decode(png.data(), encoded.data(), encoded.size());
    png.resize(written);
    return png;
}

}  // namespace quillaby::testing
