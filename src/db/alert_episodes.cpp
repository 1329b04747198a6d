/*
 * Reads and writes the alert_episodes table through statements obtained from ServerDatabase.
 * Writes run inside one immediate transaction and are committed once, ends first and then starts.
 */
#include "db/alert_episodes.h"

#include "db/sqlite.h"

namespace quillaby::db {

std::vector<AlertEpisode> openAlertEpisodes(ServerDatabase& db) {
    // The LEFT JOIN keeps episodes without a meter, whose meterId and ertId then read as empty.
    // Ordering by id breaks ties between episodes raised at the same time.
    Statement& st = db.statement(
        "SELECT e.id, e.meter_id, m.ert_id, e.kind, e.raised, e.message FROM alert_episodes e "
        "LEFT JOIN meters m ON m.id = e.meter_id WHERE e.cleared IS NULL ORDER BY e.raised, e.id");
    // The statement is reset when the function leaves, including by an exception, so it can be
    // reused.
    ResetOnExit reset(st);
    std::vector<AlertEpisode> episodes;
    while (st.step()) {
        episodes.push_back({st.column(0).getInt64(), st.column(1).optionalInt64(),
                            st.column(2).optionalInt64(), st.column(3).getText(),
                            st.column(4).getText(), st.column(5).getText()});
    }
    return episodes;
}

void writeAlertEpisodes(ServerDatabase& db, const std::vector<EpisodeEnd>& ends,
                        const std::vector<EpisodeStart>& starts) {
    // With nothing to write, no transaction is opened at all.
    if (ends.empty() && starts.empty()) return;
    Transaction transaction(db.connection(), Transaction::Behavior::immediate);
    for (const EpisodeEnd& end : ends) {
        Statement& st = db.statement("UPDATE alert_episodes SET cleared=? WHERE id=?");
        st.bindAll(end.cleared, end.id);
        st.run();
    }
    for (const EpisodeStart& start : starts) {
        Statement& st = db.statement(
            "INSERT INTO alert_episodes(meter_id, kind, raised, cleared, message) "
            "VALUES (?,?,?,?,?)");
        // Bind positions are 1-based; a missing meter is stored as NULL.
        if (start.meterId)
            st.bind(1, *start.meterId);
        else
            st.bind(1, nullptr);
        st.bind(2, std::string_view(start.kind));
        st.bind(3, std::string_view(start.raised));
        // An episode that ended before it could be stored is inserted already cleared.
        if (start.cleared)
            st.bind(4, std::string_view(*start.cleared));
        else
            st.bind(4, nullptr);
        st.bind(5, std::string_view(start.message));
        st.run();
    }
    transaction.commit();
}

}  // namespace quillaby::db
