#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "alerts/service.h"
#include "db/async/async_database.h"
#include "db_test_support.h"

namespace quillaby::alerts {
namespace {

using db::testing::at;
using db::testing::FixedClock;
using db::testing::insertAt;
using db::testing::scalarInt;
using db::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// One server life: the database threads and the alert service on a private event loop,
// with the clock under the test's hand and the console lines kept.
class Life {
    // First, so that they outlive the service.
    asio::io_context _io;
    db::AsyncDatabase _database;

  public:
    Life(const std::string& path, std::set<std::int64_t> listed,
         std::shared_ptr<util::TimePoint> clock)
        : _database(path) {
        AlertConfig config;
        config.listed = std::move(listed);
        config.clock = [clock] { return *clock; };
        service = std::make_unique<AlertService>(
            _io.get_executor(), _database, "0123456789ab", std::move(config),
            [this](bool, const std::string& line) { lines.push_back(line); });
    }

    void evaluate() {
        lines.clear();
        bool done = false;
        asio::co_spawn(_io, service->evaluate(), [&](std::exception_ptr) { done = true; });
        _io.restart();
        while (!done) _io.run_one_for(10s);
    }

    std::vector<std::string> lines;
    std::unique_ptr<AlertService> service;
};

// The storage alert comes from the server's judgement of the disk, and must reach the
// page, the webhook and Home Assistant even when the database takes no write (that is when
// it matters most): it then stands in memory and its episode is stored once a write goes.
TEST(AlertService, TheStorageAlertStandsInMemoryWhileTheDatabaseTakesNoWrite) {
    TempDir dir;
    const std::string path = dir.file("alerts.db");
    const util::TimePoint t0 = at(2024, 5, 10, 12, 30);
    FixedClock clock(t0);
    db::ServerDatabase(path).open();
    auto now = std::make_shared<util::TimePoint>(t0);
    Life life(path, {}, now);
    life.evaluate();
    EXPECT_THAT(life.lines, IsEmpty());  // the storage not judged yet: nothing to say

    // Another program holds the write lock for longer than the server waits for it.
    db::Connection other(path, 0x2 /* SQLITE_OPEN_READWRITE */);
    other.exec("BEGIN EXCLUSIVE");
    life.service->storageState("The disk holding x.db has 0.0 MB free, less than 200.0 MB");
    life.evaluate();
    EXPECT_THAT(life.lines,
                ElementsAre(HasSubstr("[alerts] raised: storage: The disk holding x.db has 0.0 MB"),
                            HasSubstr("[alerts] cannot store the alerts")));
    ASSERT_EQ(life.service->standing().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(life.service->json())["alerts"][0]["kind"], "storage");
    EXPECT_EQ(nlohmann::json::parse(life.service->json())["alerts"][0]["ert_id"], nullptr);
    EXPECT_EQ(life.service->counts()[static_cast<std::size_t>(AlertKind::storage)], 1u);

    // Still failing: said once, and the alert is not raised again.
    *now = t0 + 1min;
    life.evaluate();
    EXPECT_THAT(life.lines, IsEmpty());
    other.exec("COMMIT");
    *now = t0 + 2min;
    life.evaluate();
    EXPECT_THAT(life.lines, IsEmpty());
    EXPECT_EQ(scalarInt(other,
                        "SELECT COUNT(*) FROM alert_episodes WHERE kind = 'storage' AND "
                        "raised = '2024-05-10T12:30:00.000' AND cleared IS NULL"),
              1);

    life.service->storageState(std::nullopt);
    *now = t0 + 3min;
    life.evaluate();
    EXPECT_THAT(life.lines, ElementsAre(HasSubstr("[alerts] cleared: storage (raised")));
    EXPECT_THAT(life.service->standing(), IsEmpty());
    EXPECT_EQ(scalarInt(other,
                        "SELECT COUNT(*) FROM alert_episodes WHERE kind = 'storage' AND "
                        "cleared = '2024-05-10T12:33:00.000'"),
              1);
}

// Readings every 10 minutes over [from, to), the counter going up by `step` each time.
void readings(db::ServerDatabase& d, FixedClock& clock, std::int64_t ert, util::TimePoint from,
              util::TimePoint to, std::int64_t& counter, std::int64_t step) {
    for (util::TimePoint t = from; t < to; t += 10min) {
        counter += step;
        insertAt(d, clock, t, ert, counter, 11, "R900");
    }
}

TEST(AlertService, ALeakIsRaisedOnceKeptOverARestartAndClearedByAnHourWithoutFlow) {
    TempDir dir;
    const std::string path = dir.file("alerts.db");
    const util::TimePoint t0 = at(2024, 5, 10, 12, 30);
    FixedClock clock(t0);
    std::int64_t household = 0;
    std::int64_t neighbour = 0;
    {
        db::ServerDatabase d(path);
        d.open();
        readings(d, clock, 3001, t0 - 30h, t0, household, 1);
        readings(d, clock, 3002, t0 - 30h, t0, neighbour, 1);  // the same flow next door
        d.connection().exec("UPDATE meters SET kind='water'");
    }
    auto now = std::make_shared<util::TimePoint>(t0);

    std::string since;
    {
        Life life(path, {3001}, now);
        life.evaluate();
        ASSERT_THAT(life.lines, ElementsAre(HasSubstr("[alerts] raised: leak at meter 3001")));
        ASSERT_EQ(life.service->standing().size(), 1u);
        since = life.service->standing()[0].since;
        EXPECT_EQ(since, "2024-05-10T12:30:00.000");
        const auto json = nlohmann::json::parse(life.service->json());
        EXPECT_EQ(json["alerts"][0]["ert_id"], 3001);
        EXPECT_EQ(json["alerts"][0]["kind"], "leak");
        EXPECT_EQ(json["alerts"][0]["since"], since);
        EXPECT_EQ(life.service->counts()[static_cast<std::size_t>(AlertKind::leak)], 1u);

        *now = t0 + 1min;
        life.evaluate();
        EXPECT_THAT(life.lines, IsEmpty());
    }
    {
        Life life(path, {3001}, now);  // a restart
        life.evaluate();
        EXPECT_THAT(life.lines, IsEmpty());
        ASSERT_EQ(life.service->standing().size(), 1u);
        EXPECT_EQ(life.service->standing()[0].since, since);

        {
            db::ServerDatabase d(path);
            d.open();
            readings(d, clock, 3001, t0, t0 + 2h, household, 0);  // the tap is fixed
        }
        *now = t0 + 2h;
        life.evaluate();
        EXPECT_THAT(life.lines, ElementsAre(HasSubstr("[alerts] cleared: leak at meter 3001")));
        EXPECT_THAT(life.service->standing(), IsEmpty());
    }
    db::ServerDatabase d(path);
    d.open();
    EXPECT_EQ(scalarInt(d.connection(), "SELECT COUNT(*) FROM alert_episodes"), 1);
    EXPECT_EQ(
        scalarInt(d.connection(), "SELECT COUNT(*) FROM alert_episodes WHERE cleared IS NOT NULL"),
        1);
}

TEST(AlertService, RadioDownIsOneAlertThenEachSilentMeterHasItsOwn) {
    TempDir dir;
    const std::string path = dir.file("alerts.db");
    const util::TimePoint t0 = at(2024, 5, 10, 12, 30);
    FixedClock clock(t0);
    {
        db::ServerDatabase d(path);
        d.open();
        for (std::int64_t ert : {4001, 4002, 4003, 4004}) {
            std::int64_t counter = 0;
            readings(d, clock, ert, t0 - 10h, t0 - 5h, counter, 1);  // heard 30 times
        }
        // Heard only 23 times: too seldom to be missed.
        std::int64_t counter = 0;
        readings(d, clock, 4005, t0 - 10h, t0 - 10h + 23 * 10min, counter, 1);
    }
    const std::set<std::int64_t> listed{4001, 4002, 4003, 4005};  // 4004: a neighbour
    auto now = std::make_shared<util::TimePoint>(t0);
    {
        Life life(path, listed, now);
        life.service->radioDown("no RTL-SDR dongle found\nCheck the cable.");
        life.evaluate();
        EXPECT_THAT(life.lines, ElementsAre("[alerts] raised: radio: The radio is down (no RTL-SDR "
                                            "dongle found): no meter can be heard"));
        ASSERT_EQ(life.service->standing().size(), 1u);
        EXPECT_EQ(life.service->standing()[0].ertId, std::nullopt);
    }
    Life life(path, listed, now);  // restarted with the dongle back
    life.service->radioListening();
    life.evaluate();
    EXPECT_THAT(life.lines, ElementsAre("[alerts] cleared: radio (raised 2024-05-10T12:30)"));

    *now = t0 + 2h - 1min;
    life.evaluate();
    EXPECT_THAT(life.lines, IsEmpty());
    *now = t0 + 2h;
    life.evaluate();
    EXPECT_THAT(life.lines, ElementsAre(HasSubstr("raised: silent at meter 4001"),
                                        HasSubstr("raised: silent at meter 4002"),
                                        HasSubstr("raised: silent at meter 4003")));
    {
        db::ServerDatabase d(path);
        d.open();
        insertAt(d, clock, t0 + 2h + 1min, 4002, 100, 11, "R900");
    }
    *now = t0 + 2h + 2min;
    life.evaluate();
    EXPECT_THAT(life.lines, ElementsAre(HasSubstr("cleared: silent at meter 4002")));
    EXPECT_EQ(life.service->standing().size(), 2u);
}

}  // namespace
}  // namespace quillaby::alerts
