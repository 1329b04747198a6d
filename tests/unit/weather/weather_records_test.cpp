// The weather's rows: addresses, current conditions, the days still missing and the
// upsert of daily temperatures.
#include <gtest/gtest.h>

#include "db/server_database.h"
#include "db_test_support.h"

namespace quillaby::db::testing {
namespace {

// Each test gets a database file in a fresh temporary directory, opened in the constructor, and a
// clock the test sets so that stored timestamps are known in advance.
class WeatherRecords : public ::testing::Test {
  protected:
    WeatherRecords() : clock(at(2024, 3, 1, 9)), db(dir.file("w.db")) { db.open(); }

    // Runs a query that yields one integer, such as a row count.
    std::int64_t count(const std::string& sql) { return scalarInt(db.connection(), sql); }

    // Declaration order matters: dir is built before db, which takes a file path from it, and db
    // is destroyed first.
    TempDir dir;
    FixedClock clock;
    ServerDatabase db;
};

// Two rows inserted by hand with one coordinate NULL are left out. The complete ones come back in
// insertion order, and added_at comes from the clock set before insertAddress, which is 09:00 for
// Home.
TEST_F(WeatherRecords, AddressesWithCoordsKeepInsertionOrderAndSkipNullCoordinates) {
    EXPECT_TRUE(db.addressesWithCoords().empty());
    clock.set(at(2024, 3, 1, 9));
    const auto home =
        db.insertAddress("Home", "1 Main St", "Springfield", "IL", "62701", 39.7817, -89.6501);
    clock.set(at(2024, 3, 1, 10));
    db.connection().exec(
        "INSERT INTO addresses(label, lat, lng, added_at) VALUES ('NoLng', 1.0, NULL, "
        "'2024-03-01T10:30:00.000'), ('NoLat', NULL, 2.0, '2024-03-01T10:31:00.000')");
    clock.set(at(2024, 3, 1, 11));
    // Empty city, state and zip are accepted, and the integer 40 serves as a latitude.
    const auto cabin = db.insertAddress("Cabin", "", "", "", "", 40, -105.5);

    const auto entries = db.addressesWithCoords();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, home);
    EXPECT_EQ(entries[0].label, "Home");
    EXPECT_DOUBLE_EQ(entries[0].lat, 39.7817);
    EXPECT_DOUBLE_EQ(entries[0].lng, -89.6501);
    EXPECT_EQ(entries[1].id, cabin);
    EXPECT_EQ(scalarText(db.connection(),
                         "SELECT city || '|' || state || '|' || zip || '|' || added_at FROM "
                         "addresses WHERE id=" +
                             std::to_string(home)),
              "Springfield|IL|62701|2024-03-01T09:00:00.000");
}

TEST_F(WeatherRecords, InsertWeatherStoresOneSnapshot) {
    clock.set(at(2024, 3, 1, 12, 0, 0, 250));
    db.insertWeather(7, 71.5, "Partly Sunny", 64, 10);
    EXPECT_EQ(scalarText(db.connection(),
                         "SELECT address_id || '|' || temp_f || '|' || condition || '|' || "
                         "humidity || '|' || wind_mph || '|' || fetched_at FROM weather"),
              "7|71.5|Partly Sunny|64|10.0|2024-03-01T12:00:00.000250");
}

TEST_F(WeatherRecords, MissingDaysAreTheDatesWithoutARowOfThisAddress) {
    // Both ends are inclusive, and only rows of this address count; a reversed range gives an
    // empty list.
    const auto start = at(2024, 3, 1);
    const auto end = at(2024, 3, 3);
    using Days = std::vector<std::string>;
    EXPECT_EQ(db.missingDailyWeatherDays(1, start, end),
              (Days{"2024-03-01", "2024-03-02", "2024-03-03"}));
    EXPECT_EQ(db.missingDailyWeatherDays(1, end, start), Days{});
    // The end's clock time before the start's: the last date is not reached.
    EXPECT_EQ(db.missingDailyWeatherDays(1, at(2024, 3, 1, 12), at(2024, 3, 3, 11)),
              (Days{"2024-03-01", "2024-03-02"}));

    db.upsertDailyWeather(2, "2024-03-02", 40, 50, 30, "open-meteo-forecast");  // other address
    db.upsertDailyWeather(1, "2024-03-02", 40, 50, 30, "open-meteo-forecast");
    EXPECT_EQ(db.missingDailyWeatherDays(1, start, end), (Days{"2024-03-01", "2024-03-03"}));
    // A row with a null average and a null minimum still counts as present: the date, not the
    // values, closes the gap.
    db.upsertDailyWeather(1, "2024-03-01", std::nullopt, 50, std::nullopt, "open-meteo-archive");
    db.upsertDailyWeather(1, "2024-03-03", 40, 50, 30, "open-meteo-forecast");
    EXPECT_EQ(db.missingDailyWeatherDays(1, start, end), Days{});
}

TEST_F(WeatherRecords, MissingDaysStepByDateAcrossDaylightSavingChanges) {
    // ScopedTimeZone sets the zone for this test only, and fromLocal reads the bounds as local
    // midnights.
    ScopedTimeZone newYork("America/New_York");
    using Days = std::vector<std::string>;
    // 3 November 2024 has 25 hours: 24-hour steps from midnight would land on 23:00 of the
    // same date and lose the 4th.
    const auto start = util::fromLocal({2024, 11, 2, 0, 0, 0, 0});
    const auto end = util::fromLocal({2024, 11, 4, 0, 0, 0, 0});
    // 2 to 4 November spans 49 hours and 9 to 11 March spans 47, yet both give three dates because
    // the step is one calendar date.
    EXPECT_EQ(db.missingDailyWeatherDays(1, start, end),
              (Days{"2024-11-02", "2024-11-03", "2024-11-04"}));
    // 10 March 2024 has 23 hours.
    EXPECT_EQ(db.missingDailyWeatherDays(1, util::fromLocal({2024, 3, 9, 0, 0, 0, 0}),
                                         util::fromLocal({2024, 3, 11, 0, 0, 0, 0})),
              (Days{"2024-03-09", "2024-03-10", "2024-03-11"}));
}

// The upsert keeps one row per address and day. The second call takes the new maximum, source and
// fetched_at, but keeps the stored average and minimum, which it gives only as nullopt.
TEST_F(WeatherRecords, UpsertNeverReplacesATemperatureByNull) {
    clock.set(at(2024, 3, 2, 8));
    db.upsertDailyWeather(1, "2024-03-01", 50.0, 58.0, 41.0, "open-meteo-archive");
    clock.set(at(2024, 3, 3, 8));
    db.upsertDailyWeather(1, "2024-03-01", std::nullopt, 60.0, std::nullopt, "open-meteo-forecast");
    EXPECT_EQ(count("SELECT count(*) FROM daily_weather"), 1);
    EXPECT_EQ(scalarText(db.connection(),
                         "SELECT avg_temp_f || '|' || max_temp_f || '|' || min_temp_f || '|' || "
                         "source || '|' || fetched_at FROM daily_weather"),
              "50.0|60.0|41.0|open-meteo-forecast|2024-03-03T08:00:00.000");

    // For a day with no row yet, an absent value is stored as NULL; keeping old values applies
    // only to an existing row.
    db.upsertDailyWeather(1, "2024-03-04", std::nullopt, 60.0, std::nullopt, "open-meteo-forecast");
    EXPECT_EQ(count("SELECT count(*) FROM daily_weather WHERE day='2024-03-04' AND avg_temp_f "
                    "IS NULL AND min_temp_f IS NULL AND max_temp_f = 60.0"),
              1);
}

}  // namespace
}  // namespace quillaby::db::testing
