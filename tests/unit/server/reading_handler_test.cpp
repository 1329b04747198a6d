// The main thread's handling of decoded readings: storage, recent list, console line.
#include "server/reading_handler.h"

#include <time.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/server_database.h"
#include "process.h"
#include "server/reading_store.h"

namespace quillaby::server {
namespace {

using namespace std::chrono;

// This runs during static initialisation, before any test, so every local-time timestamp formats
// as UTC and the expected strings hold on any machine.
const bool kZoneSet = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// at(0) is the whole second itself. at(123456) adds 0.123456 s.
util::TimePoint at(std::int64_t micros) {
    // 2024-05-01T13:45:07 UTC (the test runs with TZ=UTC) plus the given microseconds.
    return util::TimePoint(microseconds(1714571107LL * 1'000'000 + micros));
}

// Members are built in declaration order. dir exists before path names a file in it, both
// databases open that one path, and io is built before store takes its executor. This is what lets
// database read back what store writes through async.
class ReadingHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override { database.open(); }

    // The console line goes to out. Storing goes through store, whose work runs on io, so the
    // tests that read the database call flush first.
    void handle(const meter::Reading& msg) { handleReading(store, recent, msg, out); }
    // Stores what the handler queued, as shutdown does.
    void flush() {
        // run_one runs one handler at a time until the coroutine sets done. The loop therefore
        // ends right after the flush instead of running until io has no work left.
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                co_await store.flush(std::chrono::seconds(10));
                done = true;
            },
            asio::detached);
        while (!done) io.run_one();
    }

    quillaby::testing::TempDir dir;
    std::string path = dir.file("handler.db");
    db::AsyncDatabase async{path};
    db::ServerDatabase database{path};
    asio::io_context io;
    std::ostringstream err;
    ReadingStore store{io.get_executor(), async, err};
    meter::RecentList recent;
    std::ostringstream out;
};

// Six fraction digits appear when the microseconds are not a whole millisecond (123456, 5). Three
// appear when they are: 123000 gives .123, and zero gives .000 (see the test below).
TEST(ReadingLine, WritesMillisecondsAndMicrosecondsOnlyWhenNotZero) {
    EXPECT_EQ(readingLine({meter::Protocol::scm, 50000000, 7, 123456, at(123456)}),
              "[2024-05-01 13:45:07.123456] SCM ERT=50000000 consumption=123456");
    EXPECT_EQ(readingLine({meter::Protocol::r900, 1234567890, 42, 987654, at(123000)}),
              "[2024-05-01 13:45:07.123] R900 ERT=1234567890 consumption=987654");
    EXPECT_EQ(readingLine({meter::Protocol::scm, 1, 7, 0, at(5)}),
              "[2024-05-01 13:45:07.000005] SCM ERT=1 consumption=0");
}

// out keeps arrival order while the recent list puts the newest first. allMeters is expected to
// list the R900 meter, which was handled first, at index 0.
TEST_F(ReadingHandlerTest, StoresListsAndPrintsInOrder) {
    handle({meter::Protocol::r900, 1234567890, 42, 987654, at(1000)});
    handle({meter::Protocol::scm, 50000000, 7, 123456, at(123456)});
    flush();

    EXPECT_EQ(out.str(),
              "[2024-05-01 13:45:07.001] R900 ERT=1234567890 consumption=987654\n"
              "[2024-05-01 13:45:07.123456] SCM ERT=50000000 consumption=123456\n");
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].ertId, 50000000);  // newest first
    EXPECT_EQ(meter::protocolName(recent[0].protocol), "SCM");
    EXPECT_EQ(recent[0].consumption, 123456);
    // Recent timestamps use the 'T' form with the same three-or-six-digit fraction as the console
    // line.
    EXPECT_EQ(recent[0].timestamp, "2024-05-01T13:45:07.123456");
    EXPECT_EQ(recent[1].timestamp, "2024-05-01T13:45:07.001");

    const auto meters = database.allMeters();
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(meters[0].ertId, 1234567890);
    EXPECT_EQ(meters[0].protocol, "R900");
    const auto id = database.getMeterIdByErtId(50000000);
    ASSERT_TRUE(id);
    const auto rows = database.recentReadings(*id, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].consumption, 123456);
    EXPECT_EQ(rows[0].protocol, "SCM");
}

TEST_F(ReadingHandlerTest, TheRecentListKeepsTheNewest200) {
    // There are 201 readings, ert ids 1 to 201, against a list of 200.
    for (int i = 1; i <= 201; ++i) handle({meter::Protocol::scm, i, 7, i, at(i)});
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent.front().ertId, 201);
    EXPECT_EQ(recent.back().ertId, 2);  // the first reading was pushed out
}

// With the readings table dropped, the reading still reaches out and recent at once, and stays
// queued in store. No flush runs here.
TEST_F(ReadingHandlerTest, AReadingThatCannotBeStoredYetIsListedAndPrintedAtOnce) {
    database.connection().exec("DROP TABLE readings");
    handle({meter::Protocol::scm, 77, 7, 5, at(0)});
    EXPECT_EQ(out.str(), "[2024-05-01 13:45:07.000] SCM ERT=77 consumption=5\n");
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].ertId, 77);
    EXPECT_EQ(store.pending(), 1u);
}

}  // namespace
}  // namespace quillaby::server
