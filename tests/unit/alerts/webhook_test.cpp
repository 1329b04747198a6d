/*
 * Exercises the Webhook alert sender against a local FakeWebServer whose handler picks each
 * response status or hangs. Each test builds a Webhook on a fresh io_context with the short
 * timings from fast() and sends one or two events. It then drives the loop with runUntil until the
 * hook's stats reach the expected delivered or failed count. The assertions read back the requests
 * the receiver recorded and the console lines gathered by Lines. They check the JSON bodies,
 * retrying, giving up, and that shown lines keep only the scheme, host and port of the address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "alerts/webhook.h"
#include "fake_web_server.h"

namespace quillaby::alerts {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::weather::FakeRequest;
using testing::weather::FakeResponse;
using testing::weather::FakeWebServer;
using namespace std::chrono_literals;

// The secret part of the address, which no console line may show.
constexpr char kSecretPath[] = "/hooks/tok-5ecr3t?key=k3y-5ecr3t";

// Gathers every console line the hook writes and ignores the bool passed with it. The sink
// captures this, so a Lines must outlive the Webhook that holds its sink.
struct Lines {
    std::vector<std::string> all;
    Webhook::LineSink sink() {
        return [this](bool, const std::string& line) { all.push_back(line); };
    }
};

// Attempts, retries and the overall give-up limit all fit within about a second, so the retry and
// timeout tests finish quickly. Retry waits stay between 20 and 80 ms.
WebhookOptions fast() {
    WebhookOptions o;
    o.attemptLimit = 300ms;
    o.firstRetry = 20ms;
    o.longestRetry = 80ms;
    o.giveUpAfter = 1s;
    return o;
}

// Runs the loop until `done` or a generous limit.
template <typename Done>
void runUntil(asio::io_context& io, Done done) {
    // The 20 s ceiling stops a hook that never reaches its goal from hanging the test. The 10 ms
    // slices let done() be checked again between handlers.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < limit) io.run_for(10ms);
}

// The constructor arguments in order are ert id, kind, raised flag, since and message; the body
// test shows them as ert_id, kind, state "raised", since and message.
const WebhookEvent kLeak{3001, AlertKind::leak, true, "2024-05-10T12:30:00.000", "a leak?"};

TEST(Webhook, PostsEachChangeAsJsonAndRetriesAfterA500) {
    std::atomic<int> calls{0};
    FakeWebServer receiver([&](const FakeRequest&) {
        FakeResponse r;
        // The post-increment makes only the very first request fail with 500; every later request
        // gets 204.
        r.status = calls++ == 0 ? 500 : 204;
        return r;
    });
    asio::io_context io;
    Lines lines;
    Webhook hook(io.get_executor(), receiver.baseUrl() + kSecretPath, "0123456789ab", lines.sink(),
                 fast());
    hook.send(kLeak);
    // A missing ert id and a false flag make the cleared form of an event, sent with ert_id null
    // and state "cleared".
    hook.send({std::nullopt, AlertKind::radio, false, "2024-05-10T11:00:00.000", "radio"});
    runUntil(io, [&] { return hook.stats().delivered == 2; });

    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 3u);  // the first change twice, then the second
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kSecretPath);
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(hook.stats().failed, 0u);
    // Only the leak event writes lines: one for the 500 and one for the late delivery. The radio
    // event, delivered at its first attempt, writes none.
    EXPECT_THAT(lines.all, ElementsAre(HasSubstr("leak 3001 raised: HTTP 500; will retry"),
                                       HasSubstr("leak 3001 raised delivered after 2 attempts")));
    // Every line names the receiver by its loopback base address and never shows the path or query
    // of the hook address.
    EXPECT_THAT(lines.all, Each(AllOf(HasSubstr("http://127.0.0.1:"), Not(HasSubstr("5ecr3t")),
                                      Not(HasSubstr("hooks")))));
}

TEST(Webhook, BodyCarriesTheChangeAndTheHost) {
    FakeWebServer receiver([&](const FakeRequest&) { return FakeResponse{200, "ok"}; });
    asio::io_context io;
    // An empty sink, because this test looks only at the request bodies.
    Webhook hook(io.get_executor(), receiver.baseUrl() + "/", "0123456789ab", {}, fast());
    hook.send(kLeak);
    hook.send({std::nullopt, AlertKind::radio, false, "2024-05-10T11:00:00.000", "radio back"});
    runUntil(io, [&] { return hook.stats().delivered == 2; });
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Compared as exact text, so key order is fixed and host_id is the third constructor argument.
    EXPECT_EQ(requests[0].body,
              R"({"ert_id":3001,"kind":"leak","state":"raised","since":"2024-05-10T12:30:00.000",)"
              R"("message":"a leak?","host_id":"0123456789ab"})");
    // Parsed rather than compared as text, so that only the values of the cleared event matter.
    const auto cleared = nlohmann::json::parse(requests[1].body);
    EXPECT_EQ(cleared["ert_id"], nullptr);
    EXPECT_EQ(cleared["kind"], "radio");
    EXPECT_EQ(cleared["state"], "cleared");
    EXPECT_EQ(cleared["message"], "radio back");
}

TEST(Webhook, AReceiverThatNeverAnswersTimesOutAndIsGivenUpWithoutShowingTheSecret) {
    FakeWebServer receiver([](const FakeRequest&) {
        FakeResponse r;
        // The receiver never answers, so every attempt ends at attemptLimit.
        r.hang = true;
        return r;
    });
    asio::io_context io;
    Lines lines;
    WebhookOptions options = fast();
    // 150 ms per attempt within a 700 ms overall limit leaves room for at least two attempts,
    // which the request count checks.
    options.attemptLimit = 150ms;
    options.giveUpAfter = 700ms;
    Webhook hook(io.get_executor(), receiver.baseUrl() + kSecretPath, "0123456789ab", lines.sink(),
                 options);
    hook.send(kLeak);
    runUntil(io, [&] { return hook.stats().failed == 1; });
    EXPECT_EQ(hook.stats().failed, 1u);
    EXPECT_GE(receiver.requests().size(), 2u);
    // Exactly two lines: the first timeout and the give-up. Timeouts of the later attempts add no
    // line of their own.
    ASSERT_EQ(lines.all.size(), 2u);
    EXPECT_THAT(lines.all[0], HasSubstr("timed out after 150 ms"));
    EXPECT_THAT(lines.all[1], HasSubstr("not delivered"));
    EXPECT_THAT(lines.all[1], HasSubstr("gave up after"));
    EXPECT_THAT(lines.all, Each(Not(HasSubstr("5ecr3t"))));
}

TEST(Webhook, ARefusalForGoodIsNotRetried) {
    // A 404 is final: a single request, no retry, and one failure line.
    FakeWebServer receiver([](const FakeRequest&) { return FakeResponse{404, "no such hook"}; });
    asio::io_context io;
    Lines lines;
    Webhook hook(io.get_executor(), receiver.baseUrl() + kSecretPath, "h", lines.sink(), fast());
    hook.send(kLeak);
    runUntil(io, [&] { return hook.stats().failed == 1; });
    EXPECT_EQ(receiver.requests().size(), 1u);
    EXPECT_THAT(lines.all, ElementsAre(HasSubstr("not delivered (HTTP 404)")));
}

TEST(Webhook, ShownUrlKeepsSchemeHostAndPortOnly) {
    // A URL without a port gets its scheme's default (443 for https), and the path and query
    // become an ellipsis. A scheme other than http or https gives an empty string.
    EXPECT_EQ(shownUrl("https://ntfy.example/topic-s3cret"), "https://ntfy.example:443/…");
    EXPECT_EQ(shownUrl("http://127.0.0.1:8123/api/webhook/abc?x=1"), "http://127.0.0.1:8123/…");
    EXPECT_EQ(shownUrl("ftp://example/s3cret"), "");
}

}  // namespace
}  // namespace quillaby::alerts
