// The usage figures of the running server on a database that a script filled, in the layout
// of the earlier server: three days of readings every 10 minutes with a wrap of the 24-bit
// counter, a wild value up, one down and five hours without readings. The dashboards must
// equal figures the test computes on its own: each step spread evenly over its 10-minute
// slots, the wild values left out.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/server_database.h"
#include "db/sqlite.h"
#include "server_fixture.h"
#include "util/time.h"

namespace quillaby::testing {
namespace {

using Json = nlohmann::json;
using Stream = Process::Stream;
using namespace std::chrono;

constexpr std::int64_t kSlot = 600;  // seconds between readings
constexpr std::int64_t kRange = std::int64_t{1} << 24;

struct Stored {
    std::int64_t at;  // seconds since 1970, UTC (the server runs with TZ=UTC)
    std::int64_t value;
    bool wild;
};

std::string timeText(std::int64_t at) {
    return util::localTimeText(util::TimePoint(seconds(at)));
}

std::string hourKey(std::int64_t at) {
    return timeText(at / 3600 * 3600).substr(0, 19);
}

TEST(UsageServer, DashboardsEqualTheStepsSpreadOverTheirSlots) {
    setenv("TZ", "UTC", 1);
    tzset();
    ServerRun run;
    const std::string path = (run.dir.path() / "test.db").string();
    const std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const std::int64_t first = now / kSlot * kSlot - 72 * 3600;

    std::vector<Stored> series;
    std::int64_t counter = kRange - 5000;  // wraps on the first day
    for (std::int64_t i = 0; first + i * kSlot <= now - 3600; ++i) {
        const std::int64_t at = first + i * kSlot;
        const int hour = static_cast<int>(at / 3600 % 24);
        counter += 5 + (hour >= 17 && hour <= 21 ? 30 : 0) + i % 3;
        if (i >= 300 && i < 330) continue;  // five hours without readings
        std::int64_t value = counter % kRange;
        const bool wild = i == 100 || i == 200;
        if (i == 100) value = 9'000'000;
        if (i == 200) value = (counter - 3000) % kRange;
        series.push_back({at, value, wild});
    }

    // The script: a meter and its readings written straight into the file, which then gets
    // the earlier layout's roll-up table, as a file of the earlier server has.
    {
        db::ServerDatabase database(path);
        database.open();
        db::Connection& c = database.connection();
        std::string script =
            "INSERT INTO meters(ert_id, name, kind, protocol, added_at) VALUES (777, 'Water', "
            "'water', 'SCM', '" +
            timeText(first) + "');";
        for (const Stored& s : series) {
            script +=
                "INSERT INTO readings(meter_id, consumption, timestamp, protocol) VALUES (1, " +
                std::to_string(s.value) + ", '" + timeText(s.at) + "', 'SCM');";
        }
        script +=
            "DROP TRIGGER usage_pending_insert; DROP TRIGGER usage_pending_delete; DROP TRIGGER "
            "usage_pending_update; DROP TABLE usage_hourly; DROP TABLE usage_pending; "
            "CREATE TABLE readings_hourly (meter_id INTEGER NOT NULL, hour TEXT NOT NULL, "
            "max_consumption INTEGER NOT NULL, min_consumption INTEGER NOT NULL, "
            "samples INTEGER NOT NULL, PRIMARY KEY (meter_id, hour)) WITHOUT ROWID;";
        c.exec("BEGIN; " + script + " COMMIT;");
        database.close();
    }

    // The figures by hand: usage per 10-minute slot, readings per hour.
    std::map<std::int64_t, double> slot;
    std::map<std::string, double> hourly;
    std::map<std::string, std::int64_t> samples;
    const Stored* previous = nullptr;
    for (const Stored& s : series) {
        samples[hourKey(s.at)] += 1;
        if (s.wild) continue;
        if (previous) {
            const std::int64_t step = ((s.value - previous->value) % kRange + kRange) % kRange;
            const std::int64_t slots = (s.at - previous->at) / kSlot;
            for (std::int64_t k = 0; k < slots; ++k)
                slot[previous->at + k * kSlot] += static_cast<double>(step) / slots;
        }
        previous = &s;
    }
    for (const auto& [at, usage] : slot) hourly[hourKey(at)] += usage;
    for (const auto& [hour, count] : samples) hourly[hour] += 0;  // hours with readings only

    run.start({}, {{"TZ", "UTC"}});
    auto& p = *run.process;
    const auto said = p.readUntil(Stream::Out, "API:", 60s, true);
    EXPECT_THAT(said, ::testing::Contains(
                          "Computing hourly usage figures from " + std::to_string(series.size()) +
                          " stored readings (once, for this database's new layout)..."));

    const auto get = [&](const std::string& target) {
        const auto response = httpRequest(run.port, "GET", target, 5s);
        EXPECT_EQ(response.status, 200) << target;
        return Json::parse(response.body);
    };
    const Json week = get("/api/meters/777/dashboard");

    // Every hour, including the five without readings.
    ASSERT_EQ(week["hourly"].size(), hourly.size());
    for (const Json& h : week["hourly"]) {
        const std::string hour = h["hour"];
        ASSERT_TRUE(hourly.contains(hour)) << hour;
        EXPECT_NEAR(h["delta"].get<double>(), hourly[hour], 1e-6) << hour;
        EXPECT_EQ(h["samples"], samples.contains(hour) ? samples[hour] : 0) << hour;
    }
    std::map<std::string, double> daily;
    std::map<std::string, std::int64_t> dailySamples;
    for (const auto& [hour, usage] : hourly) daily[hour.substr(0, 10)] += usage;
    for (const auto& [hour, count] : samples) dailySamples[hour.substr(0, 10)] += count;
    ASSERT_EQ(week["daily"].size(), daily.size());
    double total = 0;
    for (const Json& d : week["daily"]) {
        const std::string day = d["day"];
        EXPECT_NEAR(d["delta"].get<double>(), daily[day], 1e-6) << day;
        EXPECT_EQ(d["samples"], dailySamples[day]) << day;
        total += d["delta"].get<double>();
    }
    // Without wild values, wrap and gap the days add up to the counter's increase.
    const std::int64_t increase =
        ((series.back().value - series.front().value) % kRange + kRange) % kRange;
    EXPECT_NEAR(total, static_cast<double>(increase), 1e-6);

    // The last 24 hours: the slots after the bound, the one it cuts in part (the server's
    // clock read a moment after the test's: a second of that slot at most).
    const std::int64_t bound = now - 24 * 3600;
    double current = 0;
    std::int64_t currentSamples = 0;
    for (const auto& [at, usage] : slot) {
        const std::int64_t inside = std::clamp<std::int64_t>(at + kSlot - bound, 0, kSlot);
        current += usage * static_cast<double>(inside) / kSlot;
    }
    for (const Stored& s : series) currentSamples += s.at >= bound ? 1 : 0;
    EXPECT_NEAR(week["totals"]["current"].get<double>(), current, 1.0);
    EXPECT_EQ(week["totals"]["current_samples"], currentSamples);

    // The heat map: every hour from the first reading's to the last's, by weekday and hour.
    std::map<std::pair<int, int>, std::pair<double, int>> cells;
    for (std::int64_t h = series.front().at / 3600 * 3600; h <= series.back().at; h += 3600) {
        const int weekday = static_cast<int>((h / 86400 + 4) % 7);
        auto& cell = cells[{weekday, static_cast<int>(h / 3600 % 24)}];
        cell.first += hourly.contains(hourKey(h)) ? hourly[hourKey(h)] : 0;
        cell.second += 1;
    }
    ASSERT_EQ(week["heatmap"].size(), cells.size());
    for (const Json& c : week["heatmap"]) {
        const auto& cell = cells[{c["dow"].get<int>(), c["hour"].get<int>()}];
        EXPECT_NEAR(c["avg_delta"].get<double>(), cell.first / cell.second, 1e-6) << c.dump();
    }

    // The peaks: the five largest hours.
    std::vector<double> largest;
    for (const auto& [hour, usage] : hourly) largest.push_back(usage);
    std::sort(largest.rbegin(), largest.rend());
    ASSERT_EQ(week["peaks"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const Json& peak = week["peaks"][i];
        EXPECT_NEAR(peak["delta"].get<double>(), largest[i], 1e-6);
        EXPECT_NEAR(peak["delta"].get<double>(), hourly[peak["hour"]], 1e-6);
    }

    // The year shows the same days.
    const Json year = get("/api/meters/777/dashboard?period=1yr");
    EXPECT_EQ(year["daily"], week["daily"]);
}

}  // namespace
}  // namespace quillaby::testing
