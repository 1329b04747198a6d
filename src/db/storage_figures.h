#pragma once
// What the database holds and the room it takes, for the server's storage figures: the
// readings kept and the oldest of them, the bytes of the file in use and free, and a sample
// of the bytes in use every hour, from which the growth per day is measured.
// Thread safety: as the ServerDatabase given.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/server_database.h"

namespace quillaby::db {

struct ReadingsHeld {
    std::int64_t count = 0;
    std::optional<std::string> oldest;  // local time text
};
// Counts every reading: a scan of the readings index, for a read connection now and then.
ReadingsHeld readingsHeld(ServerDatabase& db);

struct FileUse {
    std::int64_t usedBytes = 0;  // pages that hold data
    std::int64_t freeBytes = 0;  // pages freed by deletions, which new data takes first
};
FileUse fileUse(ServerDatabase& db);

// (Unix seconds, bytes in use), oldest first.
using StorageSample = std::pair<std::int64_t, std::int64_t>;
inline constexpr std::int64_t kSampleDays = 7;

// Stores a sample and forgets those older than kSampleDays and a day.
void recordStorageSample(ServerDatabase& db, std::int64_t at, std::int64_t usedBytes);
std::vector<StorageSample> storageSamples(ServerDatabase& db);

// Bytes per day by which the data grew over the last kSampleDays days (from the oldest sample
// of that span to the newest); none before the samples span a day.
std::optional<double> growthPerDay(const std::vector<StorageSample>& samples);
// Days until the room left (free space on the disk and inside the file) is taken at that
// growth; none when the data does not grow or its growth is unknown.
std::optional<std::int64_t> daysUntilFull(std::optional<double> growthPerDay,
                                          std::int64_t roomBytes);

}  // namespace quillaby::db
