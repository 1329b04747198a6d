#pragma once
// Shared pieces of the storage tests: a private temporary folder, a settable clock and
// instants built from calendar fields (the tests run with TZ=UTC, so local time is UTC).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "db/server_database.h"
#include "process.h"
#include "util/time.h"

namespace quillaby::db {

// A usage figure: a sum of parts of steps, equal to the expected figure up to rounding.
struct Approx {
    double value;
    friend bool operator==(Approx a, Approx b) {
        const double scale = std::max({1.0, std::abs(a.value), std::abs(b.value)});
        return std::abs(a.value - b.value) <= 1e-9 * scale;
    }
    friend bool operator<(Approx a, Approx b) { return !(a == b) && a.value < b.value; }
    friend std::ostream& operator<<(std::ostream& out, Approx a) { return out << a.value; }
};

// Field-wise equality and printing of the result records, for the expectations.
inline auto fields(const DailyRange& r) {
    return std::tie(r.day, r.maxConsumption, r.minConsumption);
}
inline auto fields(const UsageTotals& r) {
    return std::make_tuple(Approx{r.current}, r.currentSamples);
}
inline auto fields(const HourlyUsage& r) {
    return std::make_tuple(r.hour, Approx{r.delta}, r.samples);
}
inline auto fields(const DailyUsage& r) {
    return std::make_tuple(r.day, Approx{r.delta}, r.samples);
}
inline auto fields(const HeatmapCell& r) {
    return std::make_tuple(r.dow, r.hr, Approx{r.avgDelta}, r.samples);
}
inline auto fields(const PeakHour& r) {
    return std::make_tuple(r.hour, Approx{r.delta});
}

template <typename T>
requires requires(const T& t) {
    fields(t);
}
bool operator==(const T& a, const T& b) {
    return fields(a) == fields(b);
}
template <typename T>
requires requires(const T& t) {
    fields(t);
}
bool operator<(const T& a, const T& b) {
    return fields(a) < fields(b);
}
template <typename T>
requires requires(const T& t) {
    fields(t);
}
std::ostream& operator<<(std::ostream& out, const T& record) {
    out << '{';
    const char* separator = "";
    std::apply([&](const auto&... field) { ((out << separator << field, separator = ", "), ...); },
               fields(record));
    return out << '}';
}

}  // namespace quillaby::db

namespace quillaby::db::testing {

// Rows sorted, for results whose order is not defined.
template <typename T>
std::vector<T> sorted(std::vector<T> rows) {
    std::sort(rows.begin(), rows.end(), [](const T& a, const T& b) { return a < b; });
    return rows;
}

using quillaby::testing::TempDir;

util::TimePoint at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                   int second = 0, int micros = 0);

// Switches the process's local time zone for the lifetime of the object. The test binary
// otherwise runs in UTC, whatever the environment says.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::string _previous;
};

// Pins util::now() to a settable instant for the lifetime of the object.
class FixedClock {
  public:
    explicit FixedClock(util::TimePoint start);
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
    void set(util::TimePoint t) { *_now = t; }
    util::TimePoint get() const { return *_now; }

  private:
    std::shared_ptr<util::TimePoint> _now;
};

// Stores a reading as insertReading would at instant `t`, moving the clock there.
void insertAt(ServerDatabase& db, FixedClock& clock, util::TimePoint t, std::int64_t ertId,
              std::int64_t consumption, std::int64_t ertType = 7, const char* protocol = "SCM");

std::string scalarText(Connection& db, const std::string& sql);
std::int64_t scalarInt(Connection& db, const std::string& sql);

}  // namespace quillaby::db::testing
