/*
 * Delivers alert events to one URL as JSON POSTs, one at a time from a bounded queue. `send`
 * enqueues an event and spawns the drain coroutine when none is running. Drain posts the front
 * event, retries failures that are worth retrying with backoff until `giveUpAfter`, and then pops
 * it. State is held through a shared pointer, so the client and timer stay alive while drain is
 * suspended after the Webhook is gone. `stop` clears the queue and cancels the pending wait and
 * request.
 */
#include "alerts/webhook.h"

#include <algorithm>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http_client.h"
#include "util/backoff.h"
#include "util/json/json_writer.h"

namespace quillaby::alerts {

// Fields: ert_id, kind, state ("raised" or "cleared"), since, message and host_id.
std::string webhookJson(const WebhookEvent& event, std::string_view hostId) {
    util::JsonWriter w;
    w.beginObject();
    w.field("ert_id", event.ertId);
    w.field("kind", kindName(event.kind));
    w.field("state", event.raised ? "raised" : "cleared");
    w.field("since", event.since);
    w.field("message", event.message);
    w.field("host_id", hostId);
    w.endObject();
    return w.take();
}

// Keeps the scheme, host and port and replaces the path and query with "/…". An IPv6 host is
// bracketed. A URL that does not parse yields an empty string, which AlertConfig takes as
// unusable.
std::string shownUrl(std::string_view url) {
    try {
        const net::Url parsed = net::Url::parse(url);
        const std::string host =
            parsed.host.find(':') != std::string::npos ? "[" + parsed.host + "]" : parsed.host;
        return (parsed.tls ? "https://" : "http://") + host + ":" + parsed.port + "/…";
    } catch (const net::HttpError&) {
        return {};
    }
}

struct Webhook::State {
    State(asio::any_io_executor ex, std::string u, std::string h, LineSink s, WebhookOptions o)
        : executor(ex),
          client(ex),
          timer(ex),
          url(std::move(u)),
          shown(shownUrl(url)),
          hostId(std::move(h)),
          sink(std::move(s)),
          options(o) {}

    void line(bool error, const std::string& text) const {
        // Lines name only the shown form of the URL, never the full one.
        if (sink) sink(error, "[alerts] webhook " + shown + ": " + text);
    }

    asio::any_io_executor executor;
    net::HttpClient client;
    asio::steady_timer timer;
    std::string url;
    std::string shown;
    std::string hostId;
    LineSink sink;
    WebhookOptions options;
    std::deque<WebhookEvent> queue;
    bool running = false;
    bool stopped = false;
    WebhookStats stats;
};

namespace {

// Worth another attempt: the receiver could not take it now (or did not answer at all).
bool retryable(unsigned status) {
    // For example, a 503 is retried but a 404 is final.
    return status >= 500 || status == 408 || status == 429;
}

std::string what(const WebhookEvent& e) {
    return std::string(kindName(e.kind)) + (e.ertId ? " " + std::to_string(*e.ertId) : "") + " " +
           (e.raised ? "raised" : "cleared");
}

awaitable<void> drain(std::shared_ptr<Webhook::State> state);

}  // namespace

Webhook::Webhook(asio::any_io_executor executor, std::string url, std::string hostId, LineSink sink,
                 WebhookOptions options)
    : _state(std::make_shared<State>(executor, std::move(url), std::move(hostId), std::move(sink),
                                     options)) {}

Webhook::~Webhook() {
    // Stopping clears the queue and cancels the request in flight.
    stop();
}

void Webhook::send(WebhookEvent event) {
    State& s = *_state;
    if (s.stopped) return;
    // When the queue is full, the oldest waiting event is dropped and counted.
    if (s.queue.size() >= s.options.capacity) {
        s.queue.pop_front();
        ++s.stats.dropped;
    }
    s.queue.push_back(std::move(event));
    // A running drain will reach the new event in turn.
    if (s.running) return;
    s.running = true;
    asio::co_spawn(s.executor, drain(_state), asio::detached);
}

void Webhook::stop() {
    State& s = *_state;
    if (s.stopped) return;
    s.stopped = true;
    s.queue.clear();
    // The waiting drain resumes and sees `stopped` in its loop condition.
    s.timer.cancel();
    s.client.stop();
}

WebhookStats Webhook::stats() const {
    return _state->stats;
}

namespace {

awaitable<void> drain(std::shared_ptr<Webhook::State> state) {
    using Clock = std::chrono::steady_clock;
    while (!state->stopped && !state->queue.empty()) {
        // A copy, because the queue may change while the request is pending.
        const WebhookEvent event = state->queue.front();
        const std::string body = webhookJson(event, state->hostId);
        // The give-up time is measured from the first attempt at this event.
        const Clock::time_point first = Clock::now();
        util::Backoff delay(state->options.firstRetry, state->options.longestRetry);
        int attempts = 0;
        bool done = false;
        while (!done && !state->stopped) {
            ++attempts;
            std::string failure;
            bool final = false;
            try {
                net::HttpHeaders headers{{"Content-Type", "application/json"},
                                         {"User-Agent", "quillaby-server"}};
                auto post = state->client.post(state->url, std::move(headers), body,
                                               state->options.attemptLimit);
                const net::HttpResponse answer = co_await std::move(post);
                if (answer.status >= 200 && answer.status < 300) {
                    ++state->stats.delivered;
                    if (attempts > 1)
                        state->line(false, what(event) + " delivered after " +
                                               std::to_string(attempts) + " attempts");
                    done = true;
                    continue;
                }
                failure = "HTTP " + std::to_string(answer.status);
                final = !retryable(answer.status);
            } catch (const net::HttpError& e) {
                // A stopped client ends drain at once. `running` stays true, but send returns
                // early once stopped.
                if (e.kind() == net::HttpError::Kind::stopped) co_return;
                failure = e.what();
            }
            if (state->stopped) co_return;
            // Gives up when the next wait would end past `giveUpAfter`. For example, with 10
            // minutes allowed, 9 elapsed and a 2-minute delay next, it gives up now.
            const bool outOfTime = Clock::now() - first + delay.peek() > state->options.giveUpAfter;
            if (final || outOfTime) {
                ++state->stats.failed;
                state->line(
                    true,
                    what(event) + " not delivered (" + failure + ")" +
                        (final ? "" : "; gave up after " + std::to_string(attempts) + " attempts"));
                done = true;
                continue;
            }
            // Only the first failure of each event is logged. A later success or giving up closes
            // it.
            if (attempts == 1) state->line(true, what(event) + ": " + failure + "; will retry");
            state->timer.expires_after(delay.next());
            // Waiting with use_tuple means a cancelled timer does not throw.
            co_await state->timer.async_wait(use_tuple);
        }
        if (state->stopped) co_return;
        state->queue.pop_front();
    }
    // Lets the next send spawn a new drain.
    state->running = false;
}

}  // namespace

}  // namespace quillaby::alerts
