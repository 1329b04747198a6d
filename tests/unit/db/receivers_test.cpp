// Several receivers in one database: a transmission heard twice is stored once and counted
// against the receiver that heard the copy, the receivers' figures, the bound on receivers,
// and which of this server's readings are passed on to the broker.
#include <gtest/gtest.h>

#include <chrono>

#include "db/settings.h"
#include "db_test_support.h"

namespace quillaby::db {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::FixedClock;
using testing::scalarInt;

constexpr const char* kOwn = "0000000000aa";
constexpr const char* kGarage = "0000000000bb";
constexpr const char* kShed = "0000000000cc";

class ReceiversTest : public ::testing::Test {
  protected:
    void SetUp() override { db.open(); }

    HeardResult hear(std::string receiver, std::int64_t ert, std::int64_t consumption,
                     util::TimePoint when, std::string protocol = "SCM",
                     std::optional<double> signal = std::nullopt) {
        return db.storeHeard({ert, 7, std::move(protocol), consumption, std::nullopt, when,
                              std::move(receiver), signal},
                             kOwn, true);
    }
    const ReceiverRecord& receiver(const std::vector<ReceiverRecord>& all, const char* host) {
        for (const auto& r : all) {
            if (r.hostId == host) return r;
        }
        static const ReceiverRecord none;
        ADD_FAILURE() << "no receiver " << host;
        return none;
    }

    FixedClock clock{at(2024, 5, 1, 13, 30)};
    ServerDatabase db{":memory:"};
    const util::TimePoint t0 = at(2024, 5, 1, 13, 29);
};

TEST_F(ReceiversTest, OneTransmissionHeardByThreeIsStoredOnceAndTheCopiesCounted) {
    const HeardResult first = hear(kGarage, 50000000, 1000, t0);
    ASSERT_EQ(first.outcome, HeardOutcome::stored);
    // The same transmission through the other receivers, with their clocks a little off.
    EXPECT_EQ(hear(kShed, 50000000, 1000, t0 + 900ms).outcome, HeardOutcome::duplicate);
    EXPECT_EQ(hear("", 50000000, 1000, t0 - 59s).outcome, HeardOutcome::duplicate);
    // Not the same: another value, another protocol, the same value a minute and more later.
    EXPECT_EQ(hear(kShed, 50000000, 1001, t0 + 1s).outcome, HeardOutcome::stored);
    EXPECT_EQ(hear(kShed, 50000000, 1000, t0, "SCM+").outcome, HeardOutcome::stored);
    EXPECT_EQ(hear(kGarage, 50000000, 1000, t0 + 61s).outcome, HeardOutcome::stored);
    // A copy arriving long after (its receiver caught up) is still the same transmission.
    clock.set(t0 + 6h);
    EXPECT_EQ(hear(kShed, 50000000, 1000, t0 + 30s).outcome, HeardOutcome::duplicate);

    EXPECT_EQ(scalarInt(db.connection(), "SELECT COUNT(*) FROM readings"), 4);
    // The receiver of each reading is kept; this server's own carry none.
    EXPECT_EQ(scalarInt(db.connection(),
                        "SELECT COUNT(*) FROM readings r JOIN receivers x ON x.id = r.receiver_id "
                        "WHERE x.host_id = '0000000000bb'"),
              2);
    EXPECT_EQ(scalarInt(db.connection(), "SELECT receiver_id IS NOT NULL FROM readings WHERE id=" +
                                             std::to_string(first.readingId)),
              1);
    EXPECT_EQ(scalarInt(db.connection(), "SELECT msg_type FROM readings WHERE id=" +
                                             std::to_string(first.readingId)),
              7);

    const auto all = db.allReceivers();
    EXPECT_EQ(receiver(all, kGarage).readings, 2);
    EXPECT_EQ(receiver(all, kGarage).duplicates, 0);
    EXPECT_EQ(receiver(all, kShed).readings, 2);
    EXPECT_EQ(receiver(all, kShed).duplicates, 2);
    EXPECT_EQ(receiver(all, kOwn).duplicates, 1);
}

// A receiver catching up after a long outage sends what retention has deleted here since.
TEST_F(ReceiversTest, ReadingsOlderThanRetentionKeepsTheirMeterAreNotStoredAgain) {
    ASSERT_EQ(hear(kGarage, 60, 1000, t0).outcome, HeardOutcome::stored);  // a neighbour's
    ASSERT_EQ(hear(kGarage, 61, 1000, t0).outcome, HeardOutcome::stored);
    db.connection().exec("UPDATE meters SET name = 'House' WHERE ert_id = 61");  // household
    struct Case {
        std::int64_t ert;
        util::TimePoint when;
        HeardOutcome outcome;
    };
    const Case cases[] = {
        {60, t0 - 31 * 24h, HeardOutcome::expired},  // beyond the neighbours' 30 days
        {60, t0 - 29 * 24h, HeardOutcome::stored},
        {61, t0 - 200 * 24h, HeardOutcome::stored},  // the household's are kept for ever
        {62, t0 - 200 * 24h, HeardOutcome::stored},  // a meter first heard: nothing to judge by
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ert);
        EXPECT_EQ(hear(kShed, c.ert, 900, c.when).outcome, c.outcome);
    }
    EXPECT_EQ(scalarInt(db.connection(), "SELECT COUNT(*) FROM readings"), 5);
}

TEST_F(ReceiversTest, OwnReadingsOfAServerThatDoesNotCollectAreAllStored) {
    for (int i = 0; i < 2; ++i) {
        const auto r =
            db.storeHeard({31, 2, "SCM", 5, std::nullopt, t0, "", std::nullopt}, kOwn, false);
        EXPECT_EQ(r.outcome, HeardOutcome::stored);
    }
    EXPECT_EQ(scalarInt(db.connection(), "SELECT COUNT(*) FROM readings"), 2);
    EXPECT_TRUE(db.allReceivers().empty());
}

TEST_F(ReceiversTest, TheListShowsTheHouseholdsMetersWithSignalAndTheRateOfTheLastHour) {
    clock.set(at(2024, 5, 1, 12, 10));
    for (int i = 0; i < 30; ++i) hear(kGarage, 40, 100 + i, at(2024, 5, 1, 12, 10, i));
    clock.set(at(2024, 5, 1, 13, 15));  // a quarter into the next hour
    hear(kGarage, 40, 500, at(2024, 5, 1, 13, 15), "SCM", -14.5);
    hear(kGarage, 41, 7, at(2024, 5, 1, 13, 15));  // a neighbour's meter
    db.connection().exec("UPDATE meters SET name = 'House' WHERE ert_id = 40");

    const auto all = db.allReceivers();
    ASSERT_EQ(all.size(), 1u);
    const ReceiverRecord& r = all[0];
    EXPECT_EQ(r.hostId, kGarage);
    EXPECT_EQ(r.readings, 32);
    EXPECT_EQ(r.lastSeen, "2024-05-01T13:15:00.000");
    ASSERT_EQ(r.householdMeters.size(), 1u);
    EXPECT_EQ(r.householdMeters[0].ertId, 40);
    EXPECT_EQ(r.householdMeters[0].name, "House");
    EXPECT_EQ(r.householdMeters[0].readings, 31);
    EXPECT_EQ(r.householdMeters[0].signalDb, -14.5);
    EXPECT_EQ(r.otherMeters, 1);
    // The last sixty minutes: this hour's 2 and three quarters of the 30 of the hour before.
    EXPECT_DOUBLE_EQ(r.readingsPerHour(at(2024, 5, 1, 13, 15)), 2 + 30 * 0.75);
    EXPECT_DOUBLE_EQ(r.readingsPerHour(at(2024, 5, 1, 14, 30)), 2 * 0.5);
    EXPECT_DOUBLE_EQ(r.readingsPerHour(at(2024, 5, 1, 16, 0)), 0);
    // Listed meters count as the household's too.
    db.setMeterBound(kDefaultMeterLimit, {41});
    EXPECT_EQ(db.allReceivers()[0].householdMeters.size(), 2u);

    EXPECT_TRUE(db.renameReceiver(kGarage, "Garage"));
    EXPECT_FALSE(db.renameReceiver("ffffffffffff", "x"));
    EXPECT_EQ(db.allReceivers()[0].name, "Garage");
}

TEST_F(ReceiversTest, ReceiversBeyondTheBoundAreRefused) {
    db.connection().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kMaxReceivers) +
        ") INSERT INTO receivers(host_id, first_seen, last_seen) "
        "SELECT printf('%012x', i), '', '' FROM n");
    EXPECT_EQ(hear("00000000ffff", 50, 1, t0).outcome, HeardOutcome::refused);
    EXPECT_EQ(hear("000000000001", 50, 1, t0).outcome, HeardOutcome::stored);  // a known one
    EXPECT_EQ(scalarInt(db.connection(), "SELECT COUNT(*) FROM receivers"), kMaxReceivers);
}

TEST_F(ReceiversTest, WhatIsSharedIsThisServersOwnInRowOrder) {
    db.insertReading(31, 7, "SCM", 1, std::nullopt, t0);  // linked below: household
    db.insertReading(32, 2, "SCM", 2, std::nullopt, t0);  // a neighbour's
    hear(kGarage, 31, 3, t0 + 10s);                       // another receiver's
    db.insertReading(33, 12, "NetIDM", 4, 99, t0 + 20s);  // listed: household
    db.insertReading(31, 7, "SCM", 5, std::nullopt, t0 + 30s);
    db.connection().exec(
        "INSERT INTO addresses(label, added_at) VALUES ('Home', '');"
        "UPDATE meters SET address_id = 1 WHERE ert_id = 31;");

    db.setMeterBound(kDefaultMeterLimit, {33});
    const auto rows = db.ownReadingsAfter(0, 10);
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 4, 5}));
    EXPECT_TRUE(rows[0].household);
    EXPECT_FALSE(rows[1].household);
    EXPECT_EQ(rows[2].generation, 99);
    EXPECT_EQ(rows[2].msgType, 12);
    EXPECT_EQ(rows[2].timestamp, "2024-05-01T13:29:20.000");
    EXPECT_EQ(db.ownReadingsAfter(2, 1)[0].id, 4);
    EXPECT_EQ(db.countOwnReadingsAfter(0, true), 3);
    EXPECT_EQ(db.countOwnReadingsAfter(0, false), 4);
    EXPECT_EQ(db.countOwnReadingsAfter(4, true), 1);
    EXPECT_EQ(db.householdErtIds(), (std::set<std::int64_t>{31, 33}));
    // A hidden meter is nobody's business, linked or not.
    db.connection().exec("UPDATE meters SET hidden = 1 WHERE ert_id = 31");
    EXPECT_EQ(db.countOwnReadingsAfter(0, true), 1);

    EXPECT_EQ(db.newestReadingId(), 5);
    Settings settings(db);
    EXPECT_EQ(settings.shareLastAcked(), std::nullopt);
    settings.setShareLastAcked(4);
    EXPECT_EQ(settings.shareLastAcked(), 4);
    // Typed by hand: no row id, so sharing starts afresh rather than from a guess.
    db.connection().exec(
        "UPDATE settings SET value = 'four' WHERE key = 'mqtt_share_last_acked_id'");
    EXPECT_EQ(settings.shareLastAcked(), std::nullopt);
}

}  // namespace
}  // namespace quillaby::db
