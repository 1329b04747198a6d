#include "alerts/store.h"

#include <map>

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

// Statements for the roll-up's functions, finalized when the job ends (the connection's own
// cache belongs to the ServerDatabase).
class Statements {
  public:
    explicit Statements(db::Connection& connection) : _connection(connection) {}
    db::Statement& operator()(std::string_view sql) {
        auto found = _statements.find(sql);
        if (found == _statements.end())
            found = _statements.emplace(std::string(sql), db::Statement(_connection, sql)).first;
        found->second.reset();
        return found->second;
    }

  private:
    db::Connection& _connection;
    std::map<std::string, db::Statement, std::less<>> _statements;
};

std::vector<HourFigure> hoursFrom(const db::UsageWindow& window, std::int64_t from) {
    std::vector<HourFigure> hours;
    hours.reserve(window.hours.size());
    for (const db::UsageHour& h : window.hours) {
        if (h.hour >= from) hours.push_back({h.hour, h.usage, h.samples});
    }
    return hours;
}

}  // namespace

std::vector<Alert> standingAlerts(db::ServerDatabase& database) {
    db::Statement st(database.connection(),
                     "SELECT e.id, e.meter_id, m.ert_id, e.kind, e.raised, e.message FROM "
                     "alert_episodes e LEFT JOIN meters m ON m.id = e.meter_id WHERE e.cleared IS "
                     "NULL ORDER BY e.raised, e.id");
    std::vector<Alert> alerts;
    while (st.step()) {
        const auto kind = kindFromName(st.column(3).getText());
        if (!kind) continue;  // written by a later version: not ours to judge
        alerts.push_back({st.column(0).getInt64(), st.column(1).optionalInt64(),
                          st.column(2).optionalInt64(), *kind, st.column(4).getText(),
                          st.column(5).getText()});
    }
    return alerts;
}

std::vector<MeterSnapshot> householdMeters(db::ServerDatabase& database,
                                           const std::set<std::int64_t>& listed, std::int64_t now) {
    db::Connection& connection = database.connection();
    Statements statements(connection);
    const db::StatementFor statementFor = [&statements](std::string_view sql) -> db::Statement& {
        return statements(sql);
    };
    // The NetIDM list names household meters too.
    std::set<std::int64_t> household = listed;
    household.merge(database.householdList());
    std::vector<MeterSnapshot> meters;
    for (db::MeterRecord& m : database.allMeters()) {
        if (!isHouseholdMeter(m, household)) continue;
        MeterSnapshot snapshot{m.id, m.ertId, std::move(m.name),    meter::kindFromName(m.kind), 0,
                               {},   {},      std::move(m.protocol)};
        snapshot.timesHeard = db::timesHeard(database, m.id, kMinTimesHeard);
        try {
            db::catchUpUsage(connection, statementFor, m.id);
        } catch (const db::SqliteError&) {
            // A disk that takes no write (full, read-only): the figures as last computed
            // still judge, and the storage alert says what is wrong.
        }
        db::WholeHours cache;
        std::int64_t from = meter::usage::hourStart(now) - kLookBack;
        db::UsageWindow window =
            db::usageWindow(connection, statementFor, m.id, meter::usage::timeText(from), cache);
        snapshot.lastHeard = window.lastReadingAt;
        // A meter silent for a while is judged on the days before it fell silent.
        const std::int64_t needed = rulesEnd(snapshot.lastHeard, now) - kLookBack;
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
    db::Connection& connection = database.connection();
    db::Transaction transaction(connection, db::Transaction::Behavior::immediate);
    for (const EpisodeWrite& w : writes) {
        const Alert& a = w.alert;
        if (a.episode != 0) {
            if (!w.cleared) continue;
            db::Statement st(connection, "UPDATE alert_episodes SET cleared=? WHERE id=?");
            st.bindAll(*w.cleared, a.episode);
            st.run();
            continue;
        }
        db::Statement st(connection,
                         "INSERT INTO alert_episodes(meter_id, kind, raised, cleared, message) "
                         "VALUES (?,?,?,?,?)");
        if (a.meterId)
            st.bind(1, *a.meterId);
        else
            st.bind(1, nullptr);
        st.bind(2, kindName(a.kind));
        st.bind(3, std::string_view(a.since));
        if (w.cleared)
            st.bind(4, std::string_view(*w.cleared));
        else
            st.bind(4, nullptr);
        st.bind(5, std::string_view(a.message));
        st.run();
    }
    transaction.commit();
    return standingAlerts(database);
}

std::vector<Alert> storeChanges(db::ServerDatabase& database, const Changes& changes,
                                const std::string& nowText) {
    db::Connection& connection = database.connection();
    if (!changes.empty()) {
        db::Transaction transaction(connection, db::Transaction::Behavior::immediate);
        for (const Alert& a : changes.cleared) {
            db::Statement st(connection, "UPDATE alert_episodes SET cleared=? WHERE id=?");
            st.bindAll(nowText, a.episode);
            st.run();
        }
        for (const Finding& f : changes.raised) {
            db::Statement st(connection,
                             "INSERT INTO alert_episodes(meter_id, kind, raised, message) VALUES "
                             "(?,?,?,?)");
            if (f.meterId) {
                st.bindAll(*f.meterId, kindName(f.kind), nowText, f.message);
            } else {
                st.bindAll(nullptr, kindName(f.kind), nowText, f.message);
            }
            st.run();
        }
        transaction.commit();
    }
    return standingAlerts(database);
}

}  // namespace quillaby::alerts
