/*
 * Backs the storage tests' shared helpers: a process-wide switch to UTC made during static
 * initialisation, a guard that swaps TZ and puts it back, instants built from calendar fields, a
 * clock hook aimed at a shared instant, and single-value SQL queries. FixedClock and insertAt
 * share that instant, so each insert is stamped at the time passed in.
 */
#include "db_test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <stdexcept>

namespace quillaby::db::testing {
namespace {

// The expectations are written in UTC; set it before any test runs.
const bool kUtc = [] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    return true;
}();

}  // namespace

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    // With TZ unset, the destructor sets UTC rather than unsetting it, which matches what kUtc
    // gives the whole binary.
    _previous = previous != nullptr ? previous : "UTC";
    ::setenv("TZ", zone, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    ::setenv("TZ", _previous.c_str(), 1);
    ::tzset();
}

util::TimePoint at(int year, unsigned month, unsigned day, int hour, int minute, int second,
                   int micros) {
    using namespace std::chrono;
    // The fields become sys_days, so they are read as UTC rather than local time; hour, minute,
    // second and micros are added as durations.
    const sys_days date =
        year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    return time_point_cast<microseconds>(date) + hours(hour) + minutes(minute) + seconds(second) +
           microseconds(micros);
}

FixedClock::FixedClock(util::TimePoint start) : _now(std::make_shared<util::TimePoint>(start)) {
    // The lambda holds its own copy of the shared pointer, so set() on this object changes what
    // util::now() returns.
    util::setClockForTesting([now = _now] { return *now; });
}

FixedClock::~FixedClock() {
    util::setClockForTesting({});
}

void insertAt(ServerDatabase& db, FixedClock& clock, util::TimePoint t, std::int64_t ertId,
              std::int64_t consumption, std::int64_t ertType, const char* protocol) {
    clock.set(t);
    db.insertReading(ertId, ertType, protocol, consumption);
}

std::string scalarText(Connection& db, const std::string& sql) {
    Statement st(db, sql);
    // Throws when the query yields no row; only the first column of the first row is read.
    if (!st.step()) throw std::runtime_error("no row from " + sql);
    return st.column(0).getText();
}

std::int64_t scalarInt(Connection& db, const std::string& sql) {
    Statement st(db, sql);
    if (!st.step()) throw std::runtime_error("no row from " + sql);
    return st.column(0).getInt64();
}

}  // namespace quillaby::db::testing
