// Browser dashboard benchmark: how long a headless chromium takes on loopback from the start
// of navigation to the drawn one-year dashboard of the meter read every 30 s for a year
// (the storage benchmark's data), with an empty cache (a fresh browser each round) and with
// a warm one (reloads answered 304); and the size of the page's own code.
//
//   quillaby-bench-web [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/server_api.h"
#include "browser.h"
#include "db/async/async_database.h"
#include "db/server_database.h"
#include "meter/recent.h"
#include "web/assets.h"
#include "year_of_readings.h"

namespace {

namespace asio = boost::asio;
using quillaby::testing::Browser;

// Milliseconds from the start of navigation to: the page's own "dashboard drawn" mark, the
// end of the document's scripts (DOMContentLoaded), and the end of the dashboard's answer.
struct View {
    double ready, scripts, answer;
};

View firstView(Browser::Page& page, const std::string& url) {
    page.navigate("about:blank");
    page.navigate(url);
    if (!page.waitFor("performance.getEntriesByName('quillaby-ready').length > 0",
                      std::chrono::seconds(30)))
        throw std::runtime_error("the dashboard did not appear");
    const auto times = page.evaluate(R"(({
        ready: performance.getEntriesByName('quillaby-ready')[0].startTime,
        scripts: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,
        answer: performance.getEntriesByType('resource')
                  .filter((e) => e.name.includes('/dashboard?'))[0].responseEnd }))");
    return {times["ready"], times["scripts"], times["answer"]};
}

void report(const char* name, const std::vector<View>& views) {
    const auto stats = [&](double View::*field) {
        std::vector<double> v;
        for (const View& view : views) v.push_back(view.*field);
        std::sort(v.begin(), v.end());
        return std::tuple(v.front(), v[v.size() / 2], v.back());
    };
    const auto [low, mid, high] = stats(&View::ready);
    std::printf("%-30s drawn: min %5.0f ms, median %5.0f ms, max %5.0f ms (%zu rounds)\n", name,
                low, mid, high, views.size());
    std::printf("%-30s medians: scripts run by %5.0f ms, dashboard answer in by %5.0f ms\n", "",
                std::get<1>(stats(&View::scripts)), std::get<1>(stats(&View::answer)));
}

double loadAverage() {
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

    std::size_t own = 0, ownGzip = 0;
    for (const auto& asset : quillaby::web::allAssets()) {
        if (asset.url == "/ui/chart.min.js") {
            std::printf("chart library: %zu bytes, %zu gzipped\n", asset.plain.size,
                        asset.gzip.size);
            continue;
        }
        own += asset.plain.size;
        ownGzip += asset.gzip.size ? asset.gzip.size : asset.plain.size;
    }
    std::printf("page's own HTML, CSS, JS and icon: %zu bytes, %zu as served gzipped\n", own,
                ownGzip);

    const auto program = Browser::find();
    if (!program) {
        std::printf("chromium is not installed; no browser timings\n");
        return 0;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::string path = quillaby::bench::yearDatabase();
    quillaby::bench::setClock(quillaby::bench::dataEnd());
    quillaby::db::ServerDatabase db(path);
    db.open();
    quillaby::meter::RecentList recent;
    asio::io_context io;
    quillaby::db::AsyncDatabase adb(db.path());
    // The alerts route as the server core serves it, with none standing: the page asks for it.
    quillaby::api::ServerApi api(
        io.get_executor(), adb, 0, recent,
        quillaby::api::StatusPages{
            .json = {}, .metrics = {}, .alerts = [] { return std::string(R"({"alerts":[]})"); }});
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    asio::co_spawn(io, api.start(), asio::use_future).get();
    const std::string url = "http://127.0.0.1:" + std::to_string(api.port()) +
                            "/#meter=" + std::to_string(quillaby::bench::kMainErtId) +
                            "&period=1yr";

    std::printf("load average at start: %.1f on %u cores\n", loadAverage(),
                std::thread::hardware_concurrency());
    std::vector<View> cold, warm;
    for (int round = 0; round < rounds; ++round) {
        Browser browser(*program);
        auto page = browser.newPage();
        page.resize(1280, 900);
        cold.push_back(firstView(page, url));
        warm.push_back(firstView(page, url));
        for (const auto& problem : browser.takeProblems())
            std::printf("page reported: %s\n", problem.c_str());
    }
    report("1-year dashboard, empty cache", cold);
    report("1-year dashboard, warm cache", warm);

    asio::co_spawn(io, api.stop(), asio::use_future).get();
    work.reset();
    loop.join();
    db.close();
    return 0;
}
