// Alerts benchmark: one evaluation (the household's figures read from the roll-up, the rules,
// the comparison with the standing alerts) on the year of readings, for the one meter read
// every 30 s, and for every one of its 51 meters counted as the household's. The evaluation
// runs once a minute: its time against that minute is the figure to watch.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>
#include <string>

#include "alerts/evaluator.h"
#include "alerts/store.h"
#include "db/server_database.h"
#include "meter/usage.h"
#include "util/time.h"
#include "year_of_readings.h"

namespace {

namespace alerts = quillaby::alerts;
namespace bench = quillaby::bench;
namespace util = quillaby::util;
using quillaby::db::ServerDatabase;

// A copy of the year: an evaluation brings the roll-up up to date and may store episodes.
std::string scratchCopy() {
    static const std::string path = [] {
        const std::string copy = std::string(QUILLABY_BENCH_SCRATCH) + "/alerts-year.db";
        std::filesystem::remove(copy);
        std::filesystem::remove(copy + "-wal");
        std::filesystem::remove(copy + "-shm");
        std::filesystem::copy_file(bench::yearDatabase(), copy);
        return copy;
    }();
    return path;
}

void evaluation(benchmark::State& state) {
    const bool everyMeter = state.range(0) == 1;
    bench::setClock(bench::dataEnd());
    ServerDatabase db(scratchCopy());
    db.open();
    std::set<std::int64_t> listed{bench::kMainErtId};
    if (everyMeter) {
        for (const auto& m : db.allMeters()) listed.insert(m.ertId);
    }
    const std::int64_t now =
        *quillaby::meter::usage::parseTime(util::localTimeText(bench::dataEnd()));
    const alerts::RadioState radio{alerts::RadioState::State::listening, now - 86'400'000'000, {}};
    std::size_t meters = 0;
    for (auto _ : state) {
        const auto standing = alerts::standingAlerts(db);
        const auto snapshot = alerts::householdMeters(db, listed, now);
        const auto found = alerts::findAlerts(snapshot, standing, radio, now,
                                              2 * quillaby::meter::usage::kHour, "gal");
        benchmark::DoNotOptimize(alerts::compare(standing, found));
        meters = snapshot.size();
    }
    state.counters["meters"] = static_cast<double>(meters);
}
BENCHMARK(evaluation)->Arg(0)->Arg(1)->ArgNames({"all_meters"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
