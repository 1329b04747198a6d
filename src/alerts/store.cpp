/*
 * Reads from the database what the alert rules need and writes the alert episodes. For each
 * household meter, householdMeters counts its hearings, brings its hourly usage up to date, and
 * loads an hourly window that reaches back 29 days before the hour the rules end at. storeEpisodes
 * and storeChanges each make one writeAlertEpisodes call and then read the standing alerts back,
 * so new episodes come back with their ids.
 */
#include "alerts/store.h"

#include "db/alert_episodes.h"
#include "db/retention.h"
#include "db/rollup.h"
#include "db/sqlite.h"
#include "meter/meter.h"
#include "meter/usage.h"

namespace quillaby::alerts {
namespace {

using meter::usage::kHour;
constexpr std::int64_t kDay = 24 * kHour;
// The rules look back 24 hours and the 28 days before them.
constexpr std::int64_t kLookBack = (1 + kHistoryDays) * kDay;

std::vector<HourFigure> hoursFrom(const db::UsageWindow& window, std::int64_t from) {
    std::vector<HourFigure> hours;
    hours.reserve(window.hours.size());
    for (const db::UsageHour& h : window.hours) {
        // Hours before `from` are left out of the series.
        if (h.hour >= from) hours.push_back({h.hour, h.usage, h.samples});
    }
    return hours;
}

}  // namespace

std::vector<Alert> standingAlerts(db::ServerDatabase& database) {
    std::vector<Alert> alerts;
    for (db::AlertEpisode& e : db::openAlertEpisodes(database)) {
        const auto kind = kindFromName(e.kind);
        // Episodes whose kind name is not known here are skipped, neither judged nor cleared.
        if (!kind) continue;  // written by a later version: not ours to judge
        alerts.push_back(
            {e.id, e.meterId, e.ertId, *kind, std::move(e.raised), std::move(e.message)});
    }
    return alerts;
}

std::vector<MeterSnapshot> householdMeters(db::ServerDatabase& database,
                                           const std::set<std::int64_t>& listed, std::int64_t now) {
    db::Connection& connection = database.connection();
    const db::StatementFor statementFor = database.statements();
    // The NetIDM list names household meters too.
    std::set<std::int64_t> household = listed;
    // Merges the household list into the copy of the listed meters, so a meter named in either
    // list counts.
    household.merge(database.householdList());
    std::vector<MeterSnapshot> meters;
    for (db::MeterRecord& m : database.allMeters()) {
        if (!isHouseholdMeter(m, household)) continue;
        MeterSnapshot snapshot{m.id, m.ertId, std::move(m.name),    meter::kindFromName(m.kind), 0,
                               {},   {},      std::move(m.protocol)};
        // Passes kMinTimesHeard, the count silentHolds needs.
        snapshot.timesHeard = db::timesHeard(database, m.id, kMinTimesHeard);
        try {
            // Rolls the stored readings up into hourly usage before the window is read, so the
            // latest readings are counted.
            db::catchUpUsage(connection, statementFor, m.id);
        } catch (const db::SqliteError&) {
            // A disk that takes no write (full, read-only): the figures as last computed
            // still judge, and the storage alert says what is wrong.
        }
        // Shared between the two window reads below.
        db::WholeHours cache;
        // The first read assumes the rules end at the current hour.
        std::int64_t from = meter::usage::hourStart(now) - kLookBack;
        db::UsageWindow window =
            db::usageWindow(connection, statementFor, m.id, meter::usage::timeText(from), cache);
        snapshot.lastHeard = window.lastReadingAt;
        // A meter silent for a while is judged on the days before it fell silent.
        const std::int64_t needed = rulesEnd(snapshot.lastHeard, now) - kLookBack;
        // For example, a meter last heard ten days ago ends its rules ten days back. The window is
        // then read again from 29 days before that, so every window starts at least kLookBack
        // before rulesEnd.
        if (needed < from) {
            from = needed;
            window = db::usageWindow(connection, statementFor, m.id, meter::usage::timeText(from),
                                     cache);
        }
        snapshot.hours = hoursFrom(window, from);
        meters.push_back(std::move(snapshot));
    }
    return meters;
}

std::vector<Alert> storeEpisodes(db::ServerDatabase& database,
                                 const std::vector<EpisodeWrite>& writes) {
    std::vector<db::EpisodeEnd> ends;
    std::vector<db::EpisodeStart> starts;
    for (const EpisodeWrite& w : writes) {
        const Alert& a = w.alert;
        // Episode 0 is a new start, closed when `cleared` is set. A stored episode with `cleared`
        // set is an end. A stored one without `cleared` writes nothing.
        if (a.episode == 0) {
            starts.push_back(
                {a.meterId, std::string(kindName(a.kind)), a.since, w.cleared, a.message});
        } else if (w.cleared) {
            ends.push_back({a.episode, *w.cleared});
        }
    }
    db::writeAlertEpisodes(database, ends, starts);
    return standingAlerts(database);
}

std::vector<Alert> storeChanges(db::ServerDatabase& database, const Changes& changes,
                                const std::string& nowText) {
    std::vector<db::EpisodeEnd> ends;
    // Every end and start here is timed at `nowText`.
    for (const Alert& a : changes.cleared) ends.push_back({a.episode, nowText});
    std::vector<db::EpisodeStart> starts;
    for (const Finding& f : changes.raised)
        starts.push_back(
            {f.meterId, std::string(kindName(f.kind)), nowText, std::nullopt, f.message});
    db::writeAlertEpisodes(database, ends, starts);
    return standingAlerts(database);
}

}  // namespace quillaby::alerts
