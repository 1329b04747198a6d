/*
 * Reports how much the database holds and how fast it grows. Every query uses a statement from the
 * ServerDatabase's cache that a ResetOnExit guard resets on every path out. fileUse turns page
 * counts into bytes. recordStorageSample inserts a sample and prunes old ones inside one immediate
 * transaction, and storageSamples returns the samples oldest first for growthPerDay, whose rate
 * daysUntilFull divides into the room left.
 */
#include "db/storage_figures.h"

#include <cmath>

#include "db/sqlite.h"

namespace quillaby::db {
namespace {
constexpr std::int64_t kDaySeconds = 86'400;
}  // namespace

ReadingsHeld readingsHeld(ServerDatabase& db) {
    ReadingsHeld held;
    {
        Statement& st = db.statement("SELECT COUNT(*) FROM readings");
        ResetOnExit guard(st);
        if (st.step()) held.count = st.column(0).getInt64();
    }
    // One look into the readings index per meter rather than a scan of the whole table.
    Statement& st = db.statement(
        "SELECT MIN(t) FROM (SELECT (SELECT MIN(timestamp) FROM readings WHERE meter_id = "
        "meters.id) AS t FROM meters)");
    ResetOnExit guard(st);
    // MIN skips meters without readings, whose subquery is NULL; with no readings at all the
    // result is NULL and oldest stays empty.
    if (st.step()) held.oldest = st.column(0).optionalText();
    return held;
}

FileUse fileUse(ServerDatabase& db) {
    const auto pragma = [&db](std::string_view sql) {
        Statement& st = db.statement(sql);
        ResetOnExit guard(st);
        return st.step() ? st.column(0).getInt64() : 0;
    };
    const std::int64_t pageSize = pragma("PRAGMA page_size");
    const std::int64_t pages = pragma("PRAGMA page_count");
    const std::int64_t freePages = pragma("PRAGMA freelist_count");
    // Example: page_size 4096, page_count 100 and freelist_count 10 give 368640 bytes used and
    // 40960 free.
    return {(pages - freePages) * pageSize, freePages * pageSize};
}

void recordStorageSample(ServerDatabase& db, std::int64_t at, std::int64_t usedBytes) {
    // Immediate takes the write lock at BEGIN; the insert and the pruning commit together, or roll
    // back together when either throws.
    Transaction transaction(db.connection(), Transaction::Behavior::immediate);
    {
        Statement& st =
            db.statement("INSERT OR REPLACE INTO storage_samples(at, used_bytes) VALUES (?, ?)");
        ResetOnExit guard(st);
        st.bindAll(at, usedBytes);
        st.run();
    }
    Statement& st = db.statement("DELETE FROM storage_samples WHERE at < ?");
    ResetOnExit guard(st);
    // Example: at = 1,000,000 deletes samples before 1,000,000 − 8 × 86,400 = 308,800.
    st.bindAll(at - (kSampleDays + 1) * kDaySeconds);
    st.run();
    transaction.commit();
}

std::vector<StorageSample> storageSamples(ServerDatabase& db) {
    Statement& st = db.statement("SELECT at, used_bytes FROM storage_samples ORDER BY at");
    ResetOnExit guard(st);
    std::vector<StorageSample> samples;
    while (st.step()) samples.emplace_back(st.column(0).getInt64(), st.column(1).getInt64());
    return samples;
}

std::optional<double> growthPerDay(const std::vector<StorageSample>& samples) {
    if (samples.empty()) return std::nullopt;
    const StorageSample& last = samples.back();
    const StorageSample* first = nullptr;
    for (const StorageSample& s : samples) {
        // The first sample within kSampleDays of the newest starts the span; the newest always
        // qualifies, so a span shorter than a day is what yields nothing below.
        if (s.first >= last.first - kSampleDays * kDaySeconds) {
            first = &s;
            break;
        }
    }
    if (first == nullptr || last.first - first->first < kDaySeconds) return std::nullopt;
    // Example: 1,000,000 bytes at 0 s and 1,600,000 at 172,800 s give 600,000 × 86,400 / 172,800 =
    // 300,000 bytes a day.
    return static_cast<double>(last.second - first->second) * kDaySeconds /
           static_cast<double>(last.first - first->first);
}

std::optional<std::int64_t> daysUntilFull(std::optional<double> growthPerDay,
                                          std::int64_t roomBytes) {
    // !(x > 0) also rejects NaN and zero or shrinking growth.
    if (!growthPerDay || !(*growthPerDay > 0)) return std::nullopt;
    // Example: 1,000,000 bytes of room at 300,000 a day floors 3.33 to 3 days.
    return static_cast<std::int64_t>(std::floor(static_cast<double>(roomBytes) / *growthPerDay));
}

}  // namespace quillaby::db
