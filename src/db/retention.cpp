#include "db/retention.h"

#include <algorithm>

#include "db/household.h"
#include "db/rollup.h"
#include "db/sqlite.h"
#include "db/usage.h"
#include "util/integer.h"
#include "util/time.h"

namespace quillaby::db {
namespace {

std::optional<std::int64_t> daysOf(const std::optional<std::string>& stored,
                                   std::optional<std::int64_t> absent) {
    if (!stored) return absent;
    const auto days = util::parseInteger(*stored);
    if (days && *days >= kMinRetentionDays && *days <= kMaxRetentionDays) return days;
    return std::nullopt;  // "forever", or a text we cannot take for a number of days
}

std::string storedText(const std::optional<std::int64_t>& days) {
    return days ? std::to_string(*days) : std::string(kKeptForever);
}

StatementFor statementsOf(ServerDatabase& db) {
    return [&db](std::string_view sql) -> Statement& { return db.statement(sql); };
}

// The readings of the meter before `keptFrom`, as an id list for the batch's statements.
constexpr const char* kBatchIds =
    "SELECT id FROM readings WHERE meter_id=?1 AND timestamp < ?2 ORDER BY timestamp LIMIT ?3";

}  // namespace

Retention readRetention(ServerDatabase& db) {
    return {daysOf(db.getSetting(kNeighboursRetentionKey), kDefaultNeighboursDays),
            daysOf(db.getSetting(kHouseholdRetentionKey), std::nullopt)};
}

void storeRetention(ServerDatabase& db, const Retention& retention) {
    std::optional<Transaction> transaction;
    if (!db.connection().inTransaction())
        transaction.emplace(db.connection(), Transaction::Behavior::immediate);
    db.setSetting(kNeighboursRetentionKey, storedText(retention.neighboursDays));
    db.setSetting(kHouseholdRetentionKey, storedText(retention.householdDays));
    if (transaction) transaction->commit();
}

std::optional<std::int64_t> retentionHorizon(const MeterRecord& meter, const Retention& retention,
                                             const std::set<std::int64_t>& listed) {
    const auto days =
        isHouseholdMeter(meter, listed) ? retention.householdDays : retention.neighboursDays;
    if (!days) return std::nullopt;
    const auto bound = usage::parseTime(util::daysAgoText(*days));
    if (!bound) return std::nullopt;
    return usage::hourStart(*bound);
}

std::vector<PruneTarget> pruneTargets(ServerDatabase& db) {
    const Retention retention = readRetention(db);
    const std::set<std::int64_t> listed = db.householdList();
    std::vector<PruneTarget> targets;
    for (const MeterRecord& meter : db.allMeters()) {
        const auto horizon = retentionHorizon(meter, retention, listed);
        if (!horizon) continue;
        Statement& st =
            db.statement("SELECT 1 FROM readings WHERE meter_id=? AND timestamp < ? LIMIT 1");
        ResetOnExit guard(st);
        st.bindAll(meter.id, usage::timeText(*horizon));
        if (st.step()) targets.push_back({meter.id, *horizon});
    }
    return targets;
}

std::optional<PrunePlan> finalizeHours(ServerDatabase& db, const PruneTarget& target) {
    Connection& connection = db.connection();
    const StatementFor statement = statementsOf(db);
    Transaction transaction(connection, Transaction::Behavior::immediate);
    const std::string horizonText = usage::timeText(target.horizon);
    PrunePlan plan{target.meterId, target.horizon, {}, false};
    const auto stored = finalHoursOf(statement, target.meterId);
    if (stored && stored->finalBefore >= target.horizon) {
        // Final already (the horizon moved back since): only what is older than was kept
        // before goes, should the shell have put some back.
        plan.keptFrom = stored->keptFrom;
    } else {
        // The hours about to be final get the readings stored since they were last computed.
        catchUpUsage(connection, statement, target.meterId);
        const auto needed = oldestNeededReading(statement, target.meterId, target.horizon);
        plan.everything = !needed;
        plan.keptFrom = needed.value_or(horizonText);
        if (stored) plan.keptFrom = std::max(plan.keptFrom, stored->keptFrom);
        // The meter's first reading, and the last of those about to go, stay known: the heat
        // map counts the hours between a meter's first and last readings.
        constexpr const char* kReadable = "GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*'";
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
        st.bindAll(target.meterId, target.horizon / usage::kHour, plan.keptFrom);
        st.run();
    }
    transaction.commit();
    Statement& st = db.statement("SELECT 1 FROM readings WHERE meter_id=? AND timestamp < ? LIMIT 1");
    ResetOnExit guard(st);
    st.bindAll(plan.meterId, plan.keptFrom);
    if (!st.step()) return std::nullopt;
    return plan;
}

std::int64_t pruneBatch(ServerDatabase& db, PrunePlan& plan, std::int64_t limit) {
    Connection& connection = db.connection();
    Transaction transaction(connection, Transaction::Behavior::immediate);
    const std::string horizonText = usage::timeText(plan.horizon);
    if (plan.everything) {
        // A reading came after the horizon while the pass ran: its figures may already count
        // the step from the last reading before the horizon, which must then stay.
        Statement& st =
            db.statement("SELECT 1 FROM readings WHERE meter_id=? AND timestamp >= ? LIMIT 1");
        ResetOnExit guard(st);
        st.bindAll(plan.meterId, horizonText);
        if (st.step()) {
            plan.everything = false;
            if (const auto needed =
                    oldestNeededReading(statementsOf(db), plan.meterId, plan.horizon)) {
                plan.keptFrom = std::min(plan.keptFrom, *needed);
                Statement& keep =
                    db.statement("UPDATE usage_final SET kept_from = ? WHERE meter_id = ?");
                ResetOnExit keepGuard(keep);
                keep.bindAll(plan.keptFrom, plan.meterId);
                keep.run();
            }
        }
    }
    {
        Statement& st = db.statement(std::string("DELETE FROM reading_generation WHERE reading_id "
                                                 "IN (") +
                                     kBatchIds + ")");
        ResetOnExit guard(st);
        st.bindAll(plan.meterId, plan.keptFrom, limit);
        st.run();
    }
    std::int64_t deleted = 0;
    {
        Statement& st = db.statement(std::string("DELETE FROM readings WHERE id IN (") + kBatchIds +
                                     ")");
        ResetOnExit guard(st);
        st.bindAll(plan.meterId, plan.keptFrom, limit);
        st.run();
        deleted = connection.changes();
    }
    if (deleted > 0) {
        Statement& st = db.statement("UPDATE usage_final SET pruned = pruned + ? WHERE meter_id = ?");
        ResetOnExit guard(st);
        st.bindAll(deleted, plan.meterId);
        st.run();
    }
    transaction.commit();
    return deleted;
}

std::int64_t timesHeard(ServerDatabase& db, std::int64_t meterId, std::int64_t atMost) {
    Statement& st = db.statement(
        "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM readings WHERE meter_id=?1 LIMIT ?2)) + "
        "COALESCE((SELECT pruned FROM usage_final WHERE meter_id=?1), 0)");
    ResetOnExit guard(st);
    st.bindAll(meterId, atMost);
    return st.step() ? std::min(st.column(0).getInt64(), atMost) : 0;
}

}  // namespace quillaby::db
