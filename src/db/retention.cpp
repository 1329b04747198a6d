/*
 * Deletes readings older than each meter's retention horizon once the hours before it are final.
 * pruneTargets lists the meters holding readings older than their horizon; finalizeHours brings
 * each one's usage up to date, records in usage_final the bound kept_from below which readings may
 * go, and returns a plan of row ids; beginSweep merges the plans into one sweep over row ids, and
 * pruneBatch is called until the sweep is done, each call deleting one bounded batch.
 * usage_final's kept_from and pruned columns are the state these steps share, and timesHeard adds
 * pruned back to the live count.
 */
#include "db/retention.h"

#include <algorithm>
#include <limits>
#include <map>

#include "db/household.h"
#include "db/rollup.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "meter/usage.h"
#include "util/time.h"

namespace quillaby::db {

// No horizon, so every reading is kept, when the retention for the meter's group is unset or its
// bound does not parse. Household meters take householdDays, the others neighboursDays.
std::optional<std::int64_t> retentionHorizon(const MeterRecord& record, const Retention& retention,
                                             const std::set<std::int64_t>& listed) {
    const auto days =
        isHouseholdMeter(record, listed) ? retention.householdDays : retention.neighboursDays;
    if (!days) return std::nullopt;
    const auto bound = meter::usage::parseTime(util::daysAgoText(*days));
    if (!bound) return std::nullopt;
    return meter::usage::hourStart(*bound);
}

std::vector<PruneTarget> pruneTargets(ServerDatabase& db) {
    const Retention retention = Settings(db).retention();
    const std::set<std::int64_t> listed = db.householdList();
    std::vector<PruneTarget> targets;
    for (const MeterRecord& record : db.allMeters()) {
        const auto horizon = retentionHorizon(record, retention, listed);
        if (!horizon) continue;
        // An existence check: LIMIT 1 stops at the first reading older than the horizon; a meter
        // without one gets no target.
        Statement& st =
            db.statement("SELECT 1 FROM readings WHERE meter_id=? AND timestamp < ? LIMIT 1");
        ResetOnExit guard(st);
        st.bindAll(record.id, meter::usage::timeText(*horizon));
        if (st.step()) targets.push_back({record.id, *horizon});
    }
    return targets;
}

std::optional<PrunePlan> finalizeHours(ServerDatabase& db, const PruneTarget& target) {
    Connection& connection = db.connection();
    const StatementFor statement = db.statements();
    Transaction transaction(connection, Transaction::Behavior::immediate);
    const std::string horizonText = meter::usage::timeText(target.horizon);
    PrunePlan plan{target.meterId, target.horizon, {}, false, 0, 0, 0};
    const auto stored = finalHoursOf(statement, target.meterId);
    if (stored && stored->finalBefore >= target.horizon) {
        // Final already (the horizon moved back since): only what is older than was kept
        // before goes, should the shell have put some back.
        plan.keptFrom = stored->keptFrom;
    } else {
        // The hours about to be final get the readings stored since they were last computed.
        catchUpUsage(connection, statement, target.meterId);
        // No needed reading means every reading before the horizon can go, and kept_from becomes
        // the horizon itself.
        const auto needed = oldestNeededReading(statement, target.meterId, target.horizon);
        plan.everything = !needed;
        plan.keptFrom = needed.value_or(horizonText);
        // Compared as text: kept_from only moves later here, never before the stored one.
        if (stored) plan.keptFrom = std::max(plan.keptFrom, stored->keptFrom);
        // The meter's first reading, and the last of those about to go, stay known: the heat
        // map counts the hours between a meter's first and last readings.
        constexpr const char* kReadable = "GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*'";
        // ?1 is the meter, ?2 the horizon's hour number, ?3 kept_from. first_reading is the
        // meter's earliest timestamp of any age, last_reading the latest before kept_from; the
        // GLOB keeps text not starting with a digit date and T out of both. On conflict, when the
        // stored last_reading is NULL, max() gives NULL and COALESCE falls through to the new
        // value.
        Statement& st = db.statement(
            std::string("INSERT INTO usage_final(meter_id, hour, kept_from, first_reading, "
                        "last_reading) VALUES (?1, ?2, ?3, (SELECT MIN(timestamp) FROM readings "
                        "WHERE meter_id=?1 AND timestamp ") +
            kReadable +
            "), (SELECT MAX(timestamp) FROM readings WHERE meter_id=?1 AND timestamp < ?3 AND "
            "timestamp " +
            kReadable +
            ")) ON CONFLICT(meter_id) DO UPDATE SET hour = excluded.hour, kept_from = "
            "excluded.kept_from, first_reading = COALESCE(first_reading, "
            "excluded.first_reading), last_reading = COALESCE(max(last_reading, "
            "excluded.last_reading), last_reading, excluded.last_reading)");
        ResetOnExit guard(st);
        st.bindAll(target.meterId, target.horizon / meter::usage::kHour, plan.keptFrom);
        st.run();
    }
    // The id of one reading of the meter older than kept_from, picked by the statement's order;
    // none when no such reading exists.
    const auto edge = [&](const char* sql) -> std::optional<std::int64_t> {
        Statement& st = db.statement(sql);
        ResetOnExit guard(st);
        st.bindAll(plan.meterId, plan.keptFrom);
        if (!st.step()) return std::nullopt;
        return st.column(0).getInt64();
    };
    const auto first = edge(
        "SELECT id FROM readings WHERE meter_id=? AND timestamp < ? ORDER BY timestamp, id "
        "LIMIT 1");
    std::optional<PrunePlan> result;
    // Without such a reading there is no plan, yet the usage_final row written above is still
    // committed.
    if (first) {
        plan.firstId = *first;
        plan.lastId = *edge(
            "SELECT id FROM readings WHERE meter_id=? AND timestamp < ? ORDER BY timestamp DESC, "
            "id DESC LIMIT 1");
        // A row written out of time order (by the shell) may sit beyond the newest one.
        plan.lastId = std::max(plan.lastId, plan.firstId);
        Statement& st = db.statement("SELECT MAX(id) FROM readings");
        ResetOnExit guard(st);
        // The highest row id when the plan was made (0 for an empty table); beginSweep uses it to
        // tell readings stored later from those the plan saw.
        plan.seenUpTo = st.step() ? st.column(0).optionalInt64().value_or(0) : 0;
        result = plan;
    }
    transaction.commit();
    return result;
}

PruneSweep beginSweep(const std::vector<PrunePlan>& plans) {
    PruneSweep sweep;
    if (plans.empty()) return sweep;
    // cursor sits one below the lowest firstId because pruneBatch reads ids above it: first ids 10
    // and 25 with last ids 40 and 90 give cursor 9 and end 90. No plans leave the sweep
    // default-constructed.
    sweep.cursor = std::numeric_limits<std::int64_t>::max();
    sweep.firstNewId = std::numeric_limits<std::int64_t>::max();
    for (const PrunePlan& p : plans) {
        sweep.cursor = std::min(sweep.cursor, p.firstId - 1);
        sweep.end = std::max(sweep.end, p.lastId);
        if (p.everything) {
            sweep.everything.push_back(p);
            sweep.firstNewId = std::min(sweep.firstNewId, p.seenUpTo + 1);
        }
    }
    return sweep;
}

namespace {

// A meter whose every reading before the horizon was to go has been heard since: its figures
// may already count the step from the last reading before the horizon, which must then stay
// (with the one before it).
void keepWhatNewReadingsNeed(ServerDatabase& db, PruneSweep& sweep) {
    if (sweep.everything.empty()) return;
    std::set<std::int64_t> heard;
    {
        Statement& st = db.statement("SELECT DISTINCT meter_id FROM readings WHERE id >= ?");
        ResetOnExit guard(st);
        st.bindAll(sweep.firstNewId);
        while (st.step()) heard.insert(st.column(0).getInt64());
    }
    // Each meter heard since leaves the list whether or not it needs a reading kept, so it is
    // checked once; one that does gets kept_from lowered to that reading, which keeps it and every
    // later one out of the deletes.
    std::erase_if(sweep.everything, [&](const PrunePlan& plan) {
        if (!heard.contains(plan.meterId)) return false;
        if (const auto needed = oldestNeededReading(db.statements(), plan.meterId, plan.horizon)) {
            Statement& keep = db.statement(
                "UPDATE usage_final SET kept_from = min(kept_from, ?) WHERE meter_id = ?");
            ResetOnExit guard(keep);
            keep.bindAll(*needed, plan.meterId);
            keep.run();
        }
        return true;
    });
}

}  // namespace

std::int64_t pruneBatch(ServerDatabase& db, PruneSweep& sweep, std::int64_t limit,
                        std::int64_t window) {
    if (sweep.done()) return 0;
    Transaction transaction(db.connection(), Transaction::Behavior::immediate);
    // Runs in each batch's transaction before the select, so a reading heard since the plans were
    // made still lowers kept_from before any row goes.
    keepWhatNewReadingsNeed(db, sweep);
    const std::int64_t until = std::min(sweep.end, sweep.cursor + window);
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, std::int64_t> perMeter;
    {
        // Row id order: CROSS JOIN keeps readings the outer loop.
        Statement& st = db.statement(
            "SELECT r.id, r.meter_id FROM readings r CROSS JOIN usage_final f ON f.meter_id = "
            "r.meter_id WHERE r.id > ?1 AND r.id <= ?2 AND r.timestamp < f.kept_from ORDER BY "
            "r.id LIMIT ?3");
        ResetOnExit guard(st);
        // Within the id range, the readings of any meter with a usage_final row are eligible, not
        // only the planned meters; a meter without that row is never pruned here.
        st.bindAll(sweep.cursor, until, limit);
        while (st.step()) {
            ids.push_back(st.column(0).getInt64());
            ++perMeter[st.column(1).getInt64()];
        }
    }
    for (const std::int64_t id : ids) {
        for (const char* sql : {"DELETE FROM reading_generation WHERE reading_id = ?",
                                "DELETE FROM readings WHERE id = ?"}) {
            Statement& st = db.statement(sql);
            ResetOnExit guard(st);
            st.bindAll(id);
            st.run();
        }
    }
    // pruned keeps the deleted rows counted for timesHeard.
    for (const auto& [meterId, count] : perMeter) {
        Statement& st =
            db.statement("UPDATE usage_final SET pruned = pruned + ? WHERE meter_id = ?");
        ResetOnExit guard(st);
        st.bindAll(count, meterId);
        st.run();
    }
    transaction.commit();
    // A short batch means the window up to until is exhausted; a full one resumes after its last
    // id. With limit 500, a full batch ending at id 6200 leaves the cursor at 6200.
    sweep.cursor = static_cast<std::int64_t>(ids.size()) < limit ? until : ids.back();
    return static_cast<std::int64_t>(ids.size());
}

std::int64_t timesHeard(ServerDatabase& db, std::int64_t meterId, std::int64_t atMost) {
    // The inner LIMIT stops counting live readings at atMost, then pruned is added and the sum
    // capped: atMost 3, 2 live readings and pruned 5 give 3.
    Statement& st = db.statement(
        "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM readings WHERE meter_id=?1 LIMIT ?2)) + "
        "COALESCE((SELECT pruned FROM usage_final WHERE meter_id=?1), 0)");
    ResetOnExit guard(st);
    st.bindAll(meterId, atMost);
    return st.step() ? std::min(st.column(0).getInt64(), atMost) : 0;
}

}  // namespace quillaby::db
