#pragma once
// The benchmarks' year of readings: one meter of the household (ERT id kMainErtId, named
// "Home") read every 30 s for a year, among kOtherMeters meters read every 15 min, ending at
// dataEnd(). Built once into a
// cache file, and shared by the storage and the API benchmarks.
#include <cstdint>
#include <string>

#include "db/sqlite.h"
#include "util/time.h"

namespace quillaby::bench {

inline constexpr std::int64_t kMainErtId = 1000;
inline constexpr int kOtherMeters = 50;

// The instant the data ends: the benchmarks pin util::now() here.
util::TimePoint dataEnd();
void setClock(util::TimePoint t);
// Removes the hourly roll-up (tables and triggers) from a database.
void dropRollup(db::Connection& c);

// The cache file (in the build folder), built first when missing or out of date. The
// roll-up is built by the first open, as it would be for an older file.
std::string yearDatabase();

}  // namespace quillaby::bench
