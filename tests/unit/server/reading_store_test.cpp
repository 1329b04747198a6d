// Storing readings off the event loop: order kept, failures held in memory and retried, one
// line when storing fails and one when it recovers, a bounded queue, the shutdown flush.
#include "server/reading_store.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/server_database.h"
#include "db/sqlite.h"
#include "process.h"

namespace quillaby::server {
namespace {

using namespace std::chrono_literals;
using quillaby::testing::TempDir;

// side opens the same file as database. The tests can then read stored rows and rename the table
// behind the store's back.
class ReadingStoreTest : public ::testing::Test {
  protected:
    ReadingStoreTest() { side.open(); }

    // run_for also stops when io runs out of work, so restart comes before every slice. A failed
    // ASSERT returns only from runUntil. The test then carries on, and its later checks fail.
    template <typename Pred>
    void runUntil(Pred done, std::chrono::seconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "timed out";
            io.restart();
            io.run_for(5ms);
        }
    }
    void runFor(std::chrono::milliseconds span) {
        io.restart();
        io.run_for(span);
    }

    // Every reading uses ERT 4242 and the current time, so storedRows tells them apart by
    // consumption alone.
    void add(std::int64_t consumption) {
        store->add(meter::Reading{meter::Protocol::scm, 4242, 7, consumption, util::now()});
    }
    // Consumptions of the stored readings, in storing order.
    std::vector<std::int64_t> storedRows() {
        std::vector<std::int64_t> rows;
        // Ordering by id lets the tests compare stored rows with the order of add.
        db::Statement st(side.connection(), "SELECT consumption FROM readings ORDER BY id");
        while (st.step()) rows.push_back(st.column(0).getInt64());
        return rows;
    }
    // Storing fails while the table is away (triggers and indexes go with it and come back).
    void breakStorage() { side.connection().exec("ALTER TABLE readings RENAME TO readings_away"); }
    // With the table back under its name, pending readings can be stored on the next retry.
    void repairStorage() { side.connection().exec("ALTER TABLE readings_away RENAME TO readings"); }

    // Building the store here lets each test choose its options first. Until then the unique_ptr
    // stays empty.
    void makeStore(ReadingStore::Options options) {
        store = std::make_unique<ReadingStore>(io.get_executor(), database, err, options);
    }

    TempDir dir;
    std::string path = dir.file("store.db");
    db::AsyncDatabase database{path};
    db::ServerDatabase side{path};
    asio::io_context io;
    std::ostringstream err;
    std::unique_ptr<ReadingStore> store;
    // Groups close after 20 ms and retries wait from 5 ms up to at most 20 ms. This keeps each
    // test well inside runUntil's ten-second limit.
    static constexpr ReadingStore::Options kQuick{
        .capacity = 100, .groupWindow = 20ms, .firstRetry = 5ms, .longestRetry = 20ms};
};

// Reading 1 is stored before the break, so stored starts at 1 and the order check spans both sides
// of the failure.
TEST_F(ReadingStoreTest, FailingStorageKeepsReadingsInOrderAndSaysSoTwice) {
    makeStore(kQuick);
    add(1);
    runUntil([&] { return store->stored() == 1; });
    breakStorage();
    for (int i = 2; i <= 4; ++i) add(i);
    runUntil([&] { return store->lastError().has_value(); });
    // At most 20 ms between retries, 200 ms leaves room for about ten retries, yet err must still
    // hold a single line.
    runFor(200ms);  // many retries, still one line
    EXPECT_EQ(store->pending(), 3u);
    EXPECT_EQ(store->stored(), 1u);
    EXPECT_NE(store->lastError()->find("no such table: readings"), std::string::npos)
        << *store->lastError();
    const std::string failed = err.str();
    // rfind at position 0 is a prefix check.
    EXPECT_EQ(failed.rfind("Storage error: cannot store readings: ", 0), 0u) << failed;
    EXPECT_NE(failed.find("no such table: readings"), std::string::npos) << failed;
    EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 1) << failed;

    // Reading 5 is added while storing still fails, so it queues behind 2, 3 and 4 before the
    // repair.
    add(5);
    repairStorage();
    runUntil([&] { return store->pending() == 0; });
    EXPECT_EQ(storedRows(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(store->stored(), 5u);
    EXPECT_FALSE(store->lastError());
    // The recovering write holds the three that failed, and the fifth too unless a retry of
    // the three was already on the writer thread when it came.
    const std::string text = err.str();
    // This skips the failure line and keeps only what was written after it.
    const std::string recovered = text.substr(text.find('\n') + 1);
    EXPECT_TRUE(recovered == "Storage recovered: stored 4 delayed readings\n" ||
                recovered == "Storage recovered: stored 3 delayed readings\n")
        << recovered;
}

// With capacity 3 and five readings while storing fails, 1 and 2 are dropped and 3, 4 and 5 wait.
// After the repair only those three are stored, and the dropped count stays at 2.
TEST_F(ReadingStoreTest, AFullQueueDropsTheOldestAndCountsThem) {
    ReadingStore::Options options = kQuick;
    options.capacity = 3;
    makeStore(options);
    breakStorage();
    for (int i = 1; i <= 5; ++i) add(i);
    runUntil([&] { return store->lastError().has_value(); });
    EXPECT_EQ(store->dropped(), 2u);
    EXPECT_EQ(store->pending(), 3u);
    repairStorage();
    runUntil([&] { return store->pending() == 0; });
    EXPECT_EQ(storedRows(), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(store->stored(), 3u);
    EXPECT_EQ(store->dropped(), 2u);
}

// The first reading comes from another receiver with a signal level. The same transmission from an
// empty receiver 300 ms later is reported as a duplicate and not stored. A new consumption is
// stored as the next reading.
TEST_F(ReadingStoreTest, ACollectorStoresOneTransmissionOnceAndSaysWhatBecameOfEach) {
    makeStore(kQuick);
    std::vector<StoredReading> told;
    // The callback gets results in groups, so each group is appended and the test waits for three
    // results in all.
    store->setReceivers("0000000000aa", [&](const std::vector<StoredReading>& group) {
        told.insert(told.end(), group.begin(), group.end());
    });
    meter::Reading heard{meter::Protocol::scm, 4242, 7, 10, util::now()};
    heard.signalDb = -12.0F;
    store->add(heard, {.receiver = "0000000000bb", .typeKnown = true, .deduplicate = true});
    // The own dongle heard it too, a little later, and then a new value.
    meter::Reading own = heard;
    own.signalDb.reset();
    own.timestamp += 300ms;
    store->add(own, {.receiver = {}, .typeKnown = true, .deduplicate = true});
    own.consumption = 11;
    store->add(own, {.receiver = {}, .typeKnown = true, .deduplicate = true});
    runUntil([&] { return told.size() == 3; });
    EXPECT_EQ(told[0].result.outcome, db::HeardOutcome::stored);
    EXPECT_EQ(told[0].heard.receiver, "0000000000bb");
    EXPECT_EQ(told[1].result.outcome, db::HeardOutcome::duplicate);
    EXPECT_EQ(told[2].result.outcome, db::HeardOutcome::stored);
    // The duplicate took no reading id: the third result's id follows the first's directly.
    EXPECT_EQ(told[2].result.readingId, told[0].result.readingId + 1);
    EXPECT_EQ(storedRows(), (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(store->stored(), 2u);  // the copy is no stored reading
}

// With a one-hour group window, 100 ms of running stores nothing. Only flush writes the open
// group, returning 0 readings left.
TEST_F(ReadingStoreTest, ReadingsWaitForTheirGroupUnlessFlushed) {
    ReadingStore::Options options = kQuick;
    options.groupWindow = 1h;
    makeStore(options);
    add(1);
    add(2);
    runFor(100ms);
    EXPECT_EQ(store->stored(), 0u);
    std::optional<std::size_t> left;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { left = co_await store->flush(5s); }, asio::detached);
    runUntil([&] { return left.has_value(); });
    EXPECT_EQ(*left, 0u);
    EXPECT_EQ(storedRows(), (std::vector<std::int64_t>{1, 2}));
}

// With storing broken, flush(300ms) returns at its bound with all three left. They stay pending
// rather than being dropped.
TEST_F(ReadingStoreTest, FlushGivesUpAtItsBoundAndTellsWhatIsLeft) {
    makeStore(kQuick);
    breakStorage();
    for (int i = 1; i <= 3; ++i) add(i);
    std::optional<std::size_t> left;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { left = co_await store->flush(300ms); }, asio::detached);
    runUntil([&] { return left.has_value(); });
    EXPECT_EQ(*left, 3u);
    EXPECT_EQ(store->pending(), 3u);
}

}  // namespace
}  // namespace quillaby::server
