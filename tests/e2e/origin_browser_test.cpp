// What a real browser lets other services of the same host see. Cookies are scoped to a host,
// not to a port: whatever the server put in one would go to every other port of the machine
// (another tenant's port on a tunnel server, another web service on the same box). Signed in
// and having opened the viewer link, the browser must hold no cookie of ours, and a page on
// another port must receive neither the session nor the viewer key. The viewer page under
// /k/KEY/ must load every file and answer without any cookie.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "auth/password.h"
#include "browser.h"
#include "db/owner_store.h"

namespace quillaby::web {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using quillaby::testing::Browser;
using ::testing::HasSubstr;
using ::testing::Not;

// Another web service on the same host, on a port of its own: it answers every request with a
// small page and keeps everything each request carried.
class NeighbourService {
  public:
    NeighbourService() {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener, 16) != 0)
            throw std::runtime_error("the neighbour service cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { _run(); });
    }
    ~NeighbourService() {
        _stop = true;
        _thread.join();
        ::close(_listener);
    }
    NeighbourService(const NeighbourService&) = delete;
    NeighbourService& operator=(const NeighbourService&) = delete;

    int port() const { return _port; }
    std::string received() const {
        std::lock_guard lock(_mutex);
        return _received;
    }

  private:
    void _run() {
        while (!_stop) {
            pollfd p{_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            pollfd c{client, POLLIN, 0};
            while (request.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 2000) == 1) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(_mutex);
                _received += request;
            }
            const std::string page = "<!doctype html><title>neighbour</title><p>neighbour</p>";
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                "Content-Length: " +
                std::to_string(page.size()) + "\r\n\r\n" + page;
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int _listener = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    std::string _received;
    std::thread _thread;
};

class OriginBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto program = Browser::find();
        if (!program)
            GTEST_SKIP() << "chromium is not installed (scripts/setup-deps.sh installs it)";
        auto& d = server.database();
        for (int i = 0; i < 4; ++i) d.insertReading(50000101, 7, "SCM", 1000 + 10 * i);
        db::storePasswordHash(d, auth::hashPassword("owner-password", {1u << 10, 8, 1}));
        api::OwnerContext owner;
        owner.hooks.tunnelUrl = [this] {
            return std::optional<std::string>("http://127.0.0.1:" +
                                              std::to_string(server.api().tunnelPort()));
        };
        owner.hooks.qrSvg = [](std::string_view) {
            return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)");
        };
        // The status as the settings page's storage card reads it.
        server.start(api::StatusPages{.json = [] { return std::string(R"({"storage":{}})"); },
                                      .metrics = {},
                                      .alerts = [] { return std::string(R"({"alerts":[]})"); }},
                     std::move(owner));
        browser = std::make_unique<Browser>(*program);
        page.emplace(browser->newPage());
        page->resize(1280, 1000);
    }
    void TearDown() override {
        if (!browser) return;
        for (const auto& problem : browser->takeProblems())
            ADD_FAILURE() << "page reported: " << problem;
    }

    std::string local() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    bool settled(const std::string& state) {
        return page->waitFor("document.body.dataset.state === '" + state + "'", 15s);
    }
    Json js(const std::string& expression) { return page->evaluate(expression); }
    // Every cookie the browser holds, for any host.
    Json cookieJar() { return browser->call("Storage.getCookies")["cookies"]; }

    api::testing::ApiHarness server;
    std::unique_ptr<Browser> browser;
    std::optional<Browser::Page> page;
};

TEST_F(OriginBrowser, ASignedInOwnerAndTheViewerLinkLeaveNothingForAnotherPort) {
    NeighbourService neighbour;
    page->navigate(local() + "/ui/settings.html");
    ASSERT_TRUE(settled("signed-out"));
    js("document.getElementById('password').value = 'owner-password'");
    js("document.getElementById('sign-in-form').requestSubmit()");
    ASSERT_TRUE(settled("ready")) << js("document.getElementById('error').textContent");
    EXPECT_EQ(cookieJar(), Json::array()) << "signed in, the browser holds a cookie";
    const std::string token =
        js("localStorage.getItem('quillaby.session') ?? ''").get<std::string>();
    EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));

    // Remote access private, as the owner sets it on the page.
    js("document.querySelector('input[name=remote][value=private]').click()");
    ASSERT_TRUE(
        page->waitFor("document.getElementById('status').textContent === "
                      "'Remote access saved.'"));
    ASSERT_TRUE(page->waitFor("!document.getElementById('viewer-url').hidden"));
    const std::string viewer = js("document.getElementById('viewer-url').href").get<std::string>();
    ASSERT_THAT(viewer, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/k/[0-9a-f]{32}/"));
    const std::string key = viewer.substr(viewer.find("/k/") + 3, 32);

    // The viewer link through the tunnel: the whole dashboard, every file from under the key.
    page->navigate(viewer + "#meter=50000101&period=7d");
    ASSERT_TRUE(settled("ready"));
    EXPECT_EQ(js("[...document.querySelectorAll('#meter-list a.meter')].length"), 1);
    const Json loaded = js("performance.getEntriesByType('resource').map((e) => e.name)");
    EXPECT_GT(loaded.size(), 5u) << loaded;
    for (const auto& url : loaded)
        EXPECT_THAT(url.get<std::string>(), ::testing::StartsWith(viewer)) << "loaded outside";
    EXPECT_EQ(cookieJar(), Json::array()) << "the browser holds a cookie";

    // A page on another port of the same host, and what it asks of its own origin.
    page->navigate("http://127.0.0.1:" + std::to_string(neighbour.port()) + "/");
    EXPECT_EQ(js("fetch('/probe', {credentials: 'include'}).then((r) => r.status)"), 200);
    EXPECT_EQ(js("localStorage.getItem('quillaby.session')"), nullptr);
    const std::string received = neighbour.received();
    EXPECT_THAT(received, HasSubstr("GET /probe"));
    EXPECT_THAT(received, Not(HasSubstr("Cookie:")));
    EXPECT_THAT(received, Not(HasSubstr("Authorization")));
    if (!token.empty()) {
        EXPECT_THAT(received, Not(HasSubstr(token)));
    }
    EXPECT_THAT(received, Not(HasSubstr(key)));
}

}  // namespace
}  // namespace quillaby::web
