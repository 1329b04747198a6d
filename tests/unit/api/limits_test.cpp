// What a client on the open network can do to the server: keep-alive and pipelining, bodies,
// oversized and malformed requests, idle and slow clients, too many connections, and stop.
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "api/limits.h"
#include "api_harness.h"

namespace quillaby::api::testing {
namespace {

using namespace std::chrono_literals;

std::string get(std::string_view target, std::string_view extraHeaders = "") {
    return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
           std::string(extraHeaders) + "\r\n";
}

class LimitsTest : public ::testing::Test {
  protected:
    explicit LimitsTest(ServerLimits limits = testLimits()) {
        setServerLimitsForTesting(limits);
        harness.start();
    }
    ~LimitsTest() override { setServerLimitsForTesting(std::nullopt); }

    static ServerLimits testLimits() {
        ServerLimits limits = kServerLimits;
        limits.requestTimeout = 400ms;
        limits.writeTimeout = 2s;
        limits.maxConnections = 3;
        limits.lingerTimeout = 500ms;
        return limits;
    }

    TestClock clock;
    ApiHarness harness;
};

TEST_F(LimitsTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    RawClient client(harness.port());
    // Bodies within the limit, plain and chunked, are read and skipped so that the request
    // behind them is still found.
    ASSERT_TRUE(client.send(
        get("/health") +
        "POST /api/meters/abc/readings HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
        "POST /nope HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
        "HEAD /api/settings/unit_costs HTTP/1.1\r\nHost: t\r\n\r\n" + get("/api/recent")));
    struct Expected {
        unsigned status;
        std::string body;
    };
    const Expected expected[] = {{200, ""},
                                 {400, R"({"error":"invalid ert_id"})"},
                                 {404, R"({"error":"not found"})"},
                                 {200, ""},
                                 {200, "[]"}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const auto response = client.read(/*headRequest=*/i == 3);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->result_int(), expected[i].status);
        if (!expected[i].body.empty()) {
            EXPECT_EQ(response->body(), expected[i].body);
        }
        EXPECT_TRUE(response->keep_alive());
    }
    // Still open for more; "Connection: close" ends it after the answer.
    ASSERT_TRUE(client.send(get("/api/meters") + get("/health", "Connection: close\r\n")));
    const auto meters = client.read();
    ASSERT_TRUE(meters.has_value());
    EXPECT_EQ(meters->body(), "[]");
    const auto last = client.read();
    ASSERT_TRUE(last.has_value());
    EXPECT_FALSE(last->keep_alive());
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(LimitsTest, Http10ClosesUnlessAskedToKeepAlive) {
    struct Case {
        const char* request;
        bool staysOpen;
    };
    for (const Case c : {Case{"GET /health HTTP/1.0\r\n\r\n", false},
                         Case{"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true}}) {
        SCOPED_TRACE(c.request);
        RawClient client(harness.port());
        ASSERT_TRUE(client.send(c.request));
        const auto response = client.read();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->result_int(), 200u);
        EXPECT_EQ(response->version(), 10u);
        EXPECT_EQ(client.closedByServer(100ms), !c.staysOpen);
    }
}

TEST_F(LimitsTest, ExpectContinueGetsGoAheadBeforeTheBody) {
    RawClient client(harness.port());
    ASSERT_TRUE(
        client.send("POST /health HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                    "Content-Length: 5\r\n\r\n"));
    const auto proceed = client.read();
    ASSERT_TRUE(proceed.has_value());
    EXPECT_EQ(proceed->result_int(), 100u);
    ASSERT_TRUE(client.send("hello"));
    const auto response = client.read();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), 200u);
}

struct RejectCase {
    const char* name;
    std::string request;
    unsigned status;
    const char* message;
};

const std::string kBig(9000, 'a');
const std::string kBody5000(5000, 'b');

const RejectCase kRejectCases[] = {
    {"OversizedHeader", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + kBig + "\r\n\r\n", 431,
     "request header too large"},
    {"OversizedTarget", "GET /" + kBig + " HTTP/1.1\r\nHost: t\r\n\r\n", 431,
     "request header too large"},
    {"OversizedDeclaredBody", "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n",
     413, "request body too large"},
    {"OversizedDeclaredBodySent",
     "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + kBody5000, 413,
     "request body too large"},
    {"HugeDeclaredBody",
     "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999\r\n\r\n", 413,
     "request body too large"},
    {"OversizedChunkedBody",
     "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + kBody5000 +
         "\r\n0\r\n\r\n",
     413, "request body too large"},
    {"MalformedRequestLine", "HELLO\r\n\r\n", 400, "bad request"},
    {"BadVersion", "GET / HTTP/9\r\n\r\n", 400, "bad request"},
    // Complete in the oldest form of HTTP, and waiting for an answer.
    {"NoVersion", "GET /health\r\n", 400, "bad request"},
    {"NoVersionBareLineFeed", "GET /health\n", 400, "bad request"},
    {"BadContentLength", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400,
     "bad request"},
    {"TwoContentLengths",
     "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
     "bad request"},
    {"BadChunkSize", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
     "bad request"},
    {"TlsHandshake", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400,
     "bad request"},
    // A framing that a proxy in front may read otherwise: the request behind it must not be
    // answered as one.
    {"UnknownTransferCoding",
     "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + get("/api/recent"),
     400, "bad request"},
    {"ChunkedNotLast",
     "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
     "0\r\n\r\n" +
         get("/api/recent"),
     400, "bad request"},
    {"IdentityCoding",
     "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n" + get("/api/recent"),
     400, "bad request"},
    {"TwoTransferEncodingFields",
     "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
         get("/api/recent"),
     400, "bad request"},
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class RejectTest : public LimitsTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectTest, AnswersTheGoodRequestThenRejectsAndCloses) {
    const RejectCase& c = GetParam();
    RawClient client(harness.port());
    ASSERT_TRUE(client.send(get("/health") + c.request));
    const auto first = client.read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->result_int(), 200u);
    const auto rejected = client.read();
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->result_int(), c.status);
    EXPECT_EQ(rejected->body(), std::string(R"({"error":")") + c.message + "\"}");
    EXPECT_FALSE(rejected->keep_alive());
    EXPECT_EQ((*rejected)[http::field::access_control_allow_origin], "*");
    EXPECT_TRUE(client.closedByServer());
    // The server is unharmed.
    EXPECT_EQ(httpRequest(harness.port(), http::verb::get, "/health").result_int(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Limits, RejectTest, ::testing::ValuesIn(kRejectCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(LimitsTest, IdleAndSlowClientsAreCutOff) {
    RawClient idle(harness.port());
    RawClient idleAfterAnswer(harness.port());
    ASSERT_TRUE(idleAfterAnswer.send(get("/health")));
    ASSERT_TRUE(idleAfterAnswer.read().has_value());
    // A client that keeps sending one byte of its header at a time never finishes a request.
    RawClient slow(harness.port());
    ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\nX-Slow: "));
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < giveUp && slow.send("a"))
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_TRUE(idleAfterAnswer.closedByServer());
    EXPECT_TRUE(slow.closedByServer());
}

TEST_F(LimitsTest, TimeLimitIsPerRequestNotPerConnection) {
    RawClient client(harness.port());
    // Five requests 150 ms apart outlast the 400 ms limit together but not one by one.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(client.send(get("/health")));
        const auto response = client.read();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->result_int(), 200u);
        std::this_thread::sleep_for(150ms);
    }
}

// At the cap a newcomer takes the place of the connection that has waited longest for a
// request or is still receiving one; a request in hand (being answered) is never cut, and
// only when every connection has one is the newcomer refused.
TEST_F(LimitsTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
    HeldReaders held(harness);
    // Busy: its request is complete and its answer waits for the database.
    RawClient busy(harness.port());
    ASSERT_TRUE(busy.send(get("/api/meters")));
    RawClient oldIdle(harness.port());
    ASSERT_TRUE(oldIdle.send(get("/health")));
    ASSERT_TRUE(oldIdle.read().has_value());
    std::this_thread::sleep_for(20ms);
    RawClient newIdle(harness.port());  // idle from its accept on, later than oldIdle
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(harness.onServer([&] { return harness.api().openConnections(); }), 3u);

    RawClient newcomer(harness.port());
    ASSERT_TRUE(newcomer.send(get("/health")));
    const auto answer = newcomer.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result_int(), 200u);
    EXPECT_TRUE(oldIdle.closedByServer());
    EXPECT_EQ(harness.onServer([&] { return harness.api().evictedConnections(); }), 1u);

    // The busy request still completes; the younger idle connection is still served.
    held.release();
    const auto busyAnswer = busy.read();
    ASSERT_TRUE(busyAnswer.has_value());
    EXPECT_EQ(busyAnswer->result_int(), 200u);
    ASSERT_TRUE(newIdle.send(get("/health")));
    const auto idleAnswer = newIdle.read();
    ASSERT_TRUE(idleAnswer.has_value());
    EXPECT_EQ(idleAnswer->result_int(), 200u);
}

TEST_F(LimitsTest, WhenEveryConnectionHasARequestInHandTheNewcomerGets503) {
    HeldReaders readers(harness);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(harness.port()));
        ASSERT_TRUE(held.back()->send(get("/api/meters")));
    }
    // Let the server see the three requests complete.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (harness.onServer([&] { return harness.api().openConnections(); }) == 3) break;
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    RawClient refused(harness.port());
    const auto answer = refused.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result_int(), 503u);
    EXPECT_EQ(answer->body(), R"({"error":"too many connections"})");
    EXPECT_TRUE(refused.closedByServer());
    EXPECT_EQ(harness.onServer([&] { return harness.api().evictedConnections(); }), 0u);
    readers.release();
    for (auto& client : held) {
        const auto response = client->read();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->result_int(), 200u);
    }
}

// Clients that send their bodies a byte at a time hold no slot: they are cut at the request
// limit, and until then a newcomer displaces them as it would an idle connection.
TEST_F(LimitsTest, TricklingBodiesAreCutAtTheRequestLimitAndDisplacedMeanwhile) {
    std::vector<std::unique_ptr<RawClient>> trickling;
    for (int i = 0; i < 3; ++i) {
        trickling.push_back(std::make_unique<RawClient>(harness.port()));
        ASSERT_TRUE(trickling.back()->send(
            "POST /api/session HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n{"));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (harness.onServer([&] { return harness.api().openConnections(); }) == 3) break;
        std::this_thread::sleep_for(5ms);
    }
    // The cap is full of them, yet /health is answered: the one that began first makes room.
    EXPECT_EQ(httpRequest(harness.port(), http::verb::get, "/health").result_int(), 200u);
    EXPECT_TRUE(trickling[0]->closedByServer());
    // The others go on trickling, one byte each 50 ms, until the limit cuts them.
    bool cut = false;
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (!cut && std::chrono::steady_clock::now() < giveUp) {
        cut = !trickling[1]->send(" ") || !trickling[2]->send(" ");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(trickling[1]->closedByServer());
    EXPECT_TRUE(trickling[2]->closedByServer());
    EXPECT_EQ(httpRequest(harness.port(), http::verb::get, "/health").result_int(), 200u);
}

// One address may hold a few connections; others are not affected by it.
TEST_F(LimitsTest, OneAddressHoldsAtMostItsShareOfConnections) {
    ServerLimits limits = testLimits();
    limits.maxConnections = 10;
    limits.maxConnectionsPerSource = 2;
    setServerLimitsForTesting(limits);
    ApiHarness capped;
    capped.start();
    auto first = std::make_unique<RawClient>(capped.port());
    RawClient second(capped.port());
    RawClient third(capped.port());
    const auto refused = third.read();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->result_int(), 503u);
    EXPECT_EQ(refused->body(), R"({"error":"too many connections from your address"})");
    // Another address is served, and the first one again once a connection of it ends.
    RawClient neighbour(capped.port(), "127.0.0.2");
    ASSERT_TRUE(neighbour.send(get("/health")));
    EXPECT_EQ(neighbour.read().value().result_int(), 200u);
    first.reset();
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (capped.onServer([&] { return capped.api().openConnections(); }) == 2) break;
        std::this_thread::sleep_for(5ms);
    }
    RawClient again(capped.port());
    ASSERT_TRUE(again.send(get("/health")));
    EXPECT_EQ(again.read().value().result_int(), 200u);
}

// The header has its own, shorter limit than the whole request.
TEST_F(LimitsTest, AConnectionWithoutACompleteHeaderIsClosedAfterTheHeaderLimit) {
    ServerLimits limits = testLimits();
    limits.headerTimeout = 300ms;
    limits.requestTimeout = 5s;
    setServerLimitsForTesting(limits);
    ApiHarness strict;
    strict.start();
    RawClient silent(strict.port());
    RawClient halfHeader(strict.port());
    ASSERT_TRUE(halfHeader.send("GET /health HTTP/1.1\r\nHo"));
    // Well before the 5 s request limit.
    EXPECT_TRUE(silent.closedByServer(3s));
    EXPECT_TRUE(halfHeader.closedByServer(3s));
    // A body that comes slowly after a complete header is within the longer limit.
    RawClient slowBody(strict.port());
    ASSERT_TRUE(slowBody.send("POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n"));
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(slowBody.send("hello"));
    const auto response = slowBody.read();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), 200u);
}

TEST_F(LimitsTest, OneEmptyLineBeforeTheRequestLineIsIgnored) {
    struct Case {
        std::string bytes;
        unsigned status;
    };
    const Case cases[] = {
        {"\r\n" + get("/health"), 200},
        {"\r\n\r\n" + get("/health"), 400},
    };
    for (const Case& c : cases) {
        RawClient client(harness.port());
        // Sent in two pieces, so that the empty line is seen before the rest arrives.
        ASSERT_TRUE(client.send(c.bytes.substr(0, 1)));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(client.send(c.bytes.substr(1)));
        const auto response = client.read();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->result_int(), c.status) << c.bytes.size();
    }
    // Between two requests on one connection, as well.
    RawClient client(harness.port());
    ASSERT_TRUE(client.send(get("/health") + "\r\n" + get("/api/recent")));
    ASSERT_TRUE(client.read().has_value());
    const auto second = client.read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body(), "[]");
}

TEST(ConnectionCapTest, FollowsTheDescriptorLimitWithAReserve) {
    struct Case {
        std::uint64_t limit;
        std::size_t cap;
    };
    for (const Case c : {Case{1024, 768}, Case{20000, 4096}, Case{4352, 4096}, Case{4351, 4095},
                         Case{512, 256}, Case{100, 50}, Case{1, 1}}) {
        EXPECT_EQ(connectionCap(c.limit), c.cap) << c.limit;
    }
}

TEST_F(LimitsTest, StopClosesEveryConnectionAndIsIdempotent) {
    RawClient idle(harness.port());
    ASSERT_TRUE(idle.send(get("/health")));
    ASSERT_TRUE(idle.read().has_value());
    RawClient halfway(harness.port());
    ASSERT_TRUE(halfway.send("GET /health HTTP/1.1\r\nHo"));
    RawClient fresh(harness.port());

    harness.stopApi();
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_TRUE(halfway.closedByServer());
    EXPECT_TRUE(fresh.closedByServer());
    EXPECT_THROW(RawClient{harness.port()}, boost::system::system_error);
    harness.stopApi();  // a second stop completes at once
}

TEST(ServerApiLifecycle, StopWithoutStartAndBindFailure) {
    TestClock clock;
    ApiHarness first;
    first.start();
    boost::asio::io_context io;
    ServerApi unstarted(io.get_executor(), first.asyncDatabase(), 0, first.recent());
    ServerApi clash(io.get_executor(), first.asyncDatabase(), first.port(), first.recent());
    bool stopped = false;
    boost::asio::co_spawn(io, unstarted.stop(), [&](std::exception_ptr e) { stopped = !e; });
    std::exception_ptr bindError;
    boost::asio::co_spawn(io, clash.start(), [&](std::exception_ptr e) { bindError = e; });
    io.run();
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(bindError);
    EXPECT_THROW(std::rethrow_exception(bindError), boost::system::system_error);
}

}  // namespace
}  // namespace quillaby::api::testing
