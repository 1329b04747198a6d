#pragma once
// Retention: how long readings are kept, and their deletion. The neighbours' readings, which
// nobody looks at after a few weeks, go after `retention_neighbours_days` (30 unless set);
// the household's (db/household.h) after `retention_household_days` (kept for ever unless
// set). The hourly figures of the hours whose readings go stay, and become final: they are
// never computed again, so every figure reads the same after the readings have gone as
// before (db/rollup.h).
//
// A pass deletes in small batches, each its own write, so that the readings being stored
// and the API's reads never wait long behind it: the server runs one a few times a day and
// after the settings change.
// Thread safety: as the ServerDatabase given.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/server_database.h"
#include "db/settings.h"

namespace quillaby::db {

// The start of the hour (microseconds of the local clock) before which the meter's readings
// go now, or none when they are kept for ever. `listed`: ServerDatabase::householdList().
std::optional<std::int64_t> retentionHorizon(const MeterRecord& meter, const Retention& retention,
                                             const std::set<std::int64_t>& listed);

// A meter with readings before its horizon.
struct PruneTarget {
    std::int64_t meterId = 0;
    std::int64_t horizon = 0;
};
std::vector<PruneTarget> pruneTargets(ServerDatabase& db);

// What a pass deletes of one meter: its readings older than `keptFrom`.
struct PrunePlan {
    std::int64_t meterId = 0;
    std::int64_t horizon = 0;
    std::string keptFrom;
    // No reading at or after the horizon when the plan was made: every reading before it
    // goes, unless one arrives meanwhile (then the readings its figures need stay).
    bool everything = false;
    std::int64_t firstId = 0;  // the row ids of the oldest and the newest reading that go
    std::int64_t lastId = 0;
    std::int64_t seenUpTo = 0;  // the newest row id when the plan was made
};

// Makes the meter's hours before the horizon final, their figures brought up to date first,
// and says which readings go: none of those that the figures from the horizon on need (the
// counted reading just before it and the one before that). One transaction.
std::optional<PrunePlan> finalizeHours(ServerDatabase& db, const PruneTarget& target);

// The deletion of a pass: one sweep over the readings in the order they were stored, every
// meter's at once. Readings of many meters share each page of the table, so deleting one
// meter's after another would write nearly every page once per meter; the sweep empties
// page after page instead.
struct PruneSweep {
    std::int64_t cursor = 0;  // row ids up to here are done
    std::int64_t end = 0;     // the last row id that may go
    std::int64_t firstNewId = 0;
    std::vector<PrunePlan> everything;  // plans that delete every reading before the horizon
    bool done() const { return cursor >= end; }
};
PruneSweep beginSweep(const std::vector<PrunePlan>& plans);

// Deletes up to `limit` readings of the sweep, looking at no more than `window` row ids, in
// one transaction; returns how many went.
std::int64_t pruneBatch(ServerDatabase& db, PruneSweep& sweep, std::int64_t limit,
                        std::int64_t window = 8192);

// How many readings of the meter were stored, those deleted since included, counted up to
// `atMost`.
std::int64_t timesHeard(ServerDatabase& db, std::int64_t meterId, std::int64_t atMost);

}  // namespace quillaby::db
