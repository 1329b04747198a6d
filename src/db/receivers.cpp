// Several receivers sharing one household's readings through the MQTT broker (the schema's
// receivers steps are in server_database.cpp): storing a reading once however many receivers heard
// it, the receivers' figures, and what this server passes on to the broker.
#include <array>
#include <chrono>
#include <map>
#include <set>

#include "db/rollup.h"
#include "db/server_database.h"
#include "meter/usage.h"
#include "util/integer.h"
#include "util/time.h"

namespace quillaby::db {
namespace {

// The household's meters (db/household.h): not hidden by the owner, and linked to an
// address, named by the owner or listed (bound as a JSON list of ERT ids).
constexpr std::string_view kHousehold =
    "(m.hidden = 0 AND (m.address_id IS NOT NULL OR "
    "(m.name <> '' AND m.name <> 'Meter ' || m.ert_id) OR "
    "m.ert_id IN (SELECT value FROM json_each(?))))";

std::string jsonList(const std::set<std::int64_t>& ids) {
    std::string out = "[";
    for (const std::int64_t id : ids) {
        if (out.size() > 1) out += ',';
        out += std::to_string(id);
    }
    return out + "]";
}

// "2024-05-01T13", the hour of a local time text.
std::string hourOf(util::TimePoint tp) {
    return util::localTimeText(tp).substr(0, 13);
}

}  // namespace

double ReceiverRecord::readingsPerHour(util::TimePoint now) const {
    const util::LocalTime t = util::toLocal(now);
    const double left = 1.0 - (t.minute * 60 + t.second) / 3600.0;  // of the hour before
    if (hour == hourOf(now)) return static_cast<double>(hourReadings) + previousHourReadings * left;
    if (hour == hourOf(now - std::chrono::hours(1))) return hourReadings * left;
    return 0;
}

std::optional<std::int64_t> ServerDatabase::_receiverId(std::string_view hostId) {
    {
        Statement& st = _statement("SELECT id FROM receivers WHERE host_id=?");
        ResetOnExit guard(st);
        st.bindAll(hostId);
        if (auto id = firstRow(st, [](Statement& row) { return row.column(0).getInt64(); }))
            return id;
    }
    {
        Statement& st = _statement("SELECT COUNT(*) FROM receivers");
        ResetOnExit guard(st);
        if (st.step() && st.column(0).getInt64() >= kMaxReceivers) return std::nullopt;
    }
    Statement& st =
        _statement("INSERT INTO receivers(host_id, first_seen, last_seen) VALUES (?,?,?)");
    ResetOnExit guard(st);
    const std::string now = util::localTimeText(util::now());
    st.bindAll(hostId, now, now);
    st.run();
    return _db->lastInsertRowId();
}

HeardResult ServerDatabase::storeHeard(const HeardReading& r, std::string_view ownHostId,
                                       bool deduplicate) {
    const bool own = r.receiver.empty();
    if (own && !deduplicate) {
        return {HeardOutcome::stored, _insertReading(r.ertId, r.msgType, r.protocol, r.consumption,
                                                     r.generation, r.at, std::nullopt)};
    }
    const auto receiverId = _receiverId(own ? ownHostId : r.receiver);
    if (!receiverId) return {HeardOutcome::refused, 0};

    // The first copy stored is kept: a later one, whichever receiver heard it and however
    // late it arrives (a receiver catching up after an outage), lies within the window of it.
    std::optional<std::int64_t> meterId = getMeterIdByErtId(r.ertId);
    // A receiver catching up after a long outage may send what retention has deleted here
    // since: the figures of those hours are final, and the copy that was stored is gone, so
    // the reading would only be counted twice and deleted again. Retention keeps a day at
    // least, so a newer reading needs no look at the settings.
    if (meterId && r.at < util::now() - std::chrono::hours(24)) {
        const std::int64_t finalBefore = _finalHoursBefore(*meterId);
        if (finalBefore != kNoFinalHours &&
            util::localTimeText(r.at) < meter::usage::timeText(finalBefore))
            return {HeardOutcome::expired, 0};
    }
    bool duplicate = false;
    if (meterId) {
        Statement& st = _statement(
            "SELECT 1 FROM readings WHERE meter_id=? AND timestamp>=? AND timestamp<=? AND "
            "consumption=? AND protocol=? LIMIT 1");
        ResetOnExit guard(st);
        const auto window = std::chrono::seconds(kDuplicateWindowSeconds);
        st.bindAll(*meterId, util::localTimeText(r.at - window), util::localTimeText(r.at + window),
                   r.consumption, r.protocol);
        duplicate = st.step();
    }
    HeardResult result{HeardOutcome::duplicate, 0};
    if (!duplicate) {
        result = {HeardOutcome::stored,
                  _insertReading(r.ertId, r.msgType, r.protocol, r.consumption, r.generation, r.at,
                                 own ? std::nullopt : receiverId)};
        meterId = getMeterIdByErtId(r.ertId);
    }

    const util::TimePoint now = util::now();
    const std::string hour = hourOf(now);
    {
        // SET reads the row as it was, so the hour's tallies roll over in one statement.
        Statement& st = _statement(
            "UPDATE receivers SET last_seen=?, readings=readings+?, duplicates=duplicates+?, "
            "previous_hour_readings=CASE WHEN hour=? THEN previous_hour_readings "
            "WHEN hour=? THEN hour_readings ELSE 0 END, "
            "hour_readings=CASE WHEN hour=? THEN hour_readings+1 ELSE 1 END, hour=? "
            "WHERE id=?");
        ResetOnExit guard(st);
        st.bindAll(util::localTimeText(now), std::int64_t{duplicate ? 0 : 1},
                   std::int64_t{duplicate ? 1 : 0}, hour, hourOf(now - std::chrono::hours(1)), hour,
                   hour, *receiverId);
        st.run();
    }
    // A meter removed by the bound between the check and here has no row to count against.
    if (!meterId) return result;
    Statement& st = _statement(
        "INSERT INTO receiver_meters(receiver_id, meter_id, readings, last_seen, signal_db) "
        "VALUES (?,?,1,?,?) ON CONFLICT(receiver_id, meter_id) DO UPDATE SET "
        "readings=readings+1, last_seen=MAX(last_seen, excluded.last_seen), "
        "signal_db=COALESCE(excluded.signal_db, signal_db)");
    ResetOnExit guard(st);
    st.bindAll(*receiverId, *meterId, util::localTimeText(r.at));
    if (r.signalDb) {
        st.bind(4, *r.signalDb);
    } else {
        st.bind(4, nullptr);
    }
    st.run();
    return result;
}

std::vector<ReceiverRecord> ServerDatabase::allReceivers() {
    std::vector<ReceiverRecord> receivers;
    std::map<std::int64_t, std::size_t> byId;
    {
        Statement& st = _statement(
            "SELECT id, host_id, name, first_seen, last_seen, readings, duplicates, hour, "
            "hour_readings, previous_hour_readings FROM receivers ORDER BY first_seen, id");
        ResetOnExit guard(st);
        while (st.step()) {
            byId[st.column("id").getInt64()] = receivers.size();
            receivers.push_back({st.column("host_id").getText(),
                                 st.column("name").getText(),
                                 st.column("first_seen").getText(),
                                 st.column("last_seen").getText(),
                                 st.column("readings").getInt64(),
                                 st.column("duplicates").getInt64(),
                                 st.column("hour").getText(),
                                 st.column("hour_readings").getInt64(),
                                 st.column("previous_hour_readings").getInt64(),
                                 {},
                                 0});
        }
    }
    const std::set<std::int64_t> listed = householdList();
    Statement& st = _statement(
        "SELECT rm.receiver_id, m.ert_id, m.name, m.kind, rm.readings, rm.last_seen, "
        "rm.signal_db, " +
        std::string(kHousehold) +
        " AS household FROM receiver_meters rm JOIN meters m ON m.id = rm.meter_id "
        "ORDER BY rm.receiver_id, m.ert_id");
    ResetOnExit guard(st);
    st.bindAll(jsonList(listed));
    while (st.step()) {
        const auto found = byId.find(st.column("receiver_id").getInt64());
        if (found == byId.end()) continue;
        ReceiverRecord& receiver = receivers[found->second];
        if (st.column("household").getInt64() == 0) {
            ++receiver.otherMeters;
            continue;
        }
        receiver.householdMeters.push_back(
            {st.column("ert_id").getInt64(), st.column("name").getText(),
             st.column("kind").getText(), st.column("readings").getInt64(),
             st.column("last_seen").getText(), st.column("signal_db").optionalDouble()});
    }
    return receivers;
}

bool ServerDatabase::renameReceiver(std::string_view hostId, std::string_view name) {
    Statement& st = _statement("UPDATE receivers SET name=? WHERE host_id=?");
    ResetOnExit guard(st);
    st.bindAll(name, hostId);
    st.run();
    return _db->changes() > 0;
}

std::vector<ShareRow> ServerDatabase::ownReadingsAfter(std::int64_t afterId, std::int64_t limit) {
    // By row id, the order in which they were stored: the primary key, so a page costs the
    // same however far back it starts.
    Statement& st = _statement(
        "SELECT r.id, m.ert_id, r.protocol, r.msg_type, r.consumption, r.timestamp, "
        "g.generation, " +
        std::string(kHousehold) +
        " AS household FROM readings r JOIN meters m ON m.id = r.meter_id "
        "LEFT JOIN reading_generation g ON g.reading_id = r.id "
        "WHERE r.id > ? AND r.receiver_id IS NULL ORDER BY r.id LIMIT ?");
    ResetOnExit guard(st);
    st.bindAll(jsonList(householdList()), afterId, limit);
    std::vector<ShareRow> rows;
    while (st.step()) {
        rows.push_back({st.column("id").getInt64(), st.column("ert_id").getInt64(),
                        st.column("protocol").getText(), st.column("msg_type").optionalInt64(),
                        st.column("consumption").getInt64(), st.column("timestamp").getText(),
                        st.column("generation").optionalInt64(),
                        st.column("household").getInt64() != 0});
    }
    return rows;
}

std::int64_t ServerDatabase::countOwnReadingsAfter(std::int64_t afterId, bool householdOnly) {
    if (!householdOnly) {
        Statement& st =
            _statement("SELECT COUNT(*) FROM readings WHERE id > ? AND receiver_id IS NULL");
        ResetOnExit guard(st);
        st.bindAll(afterId);
        return st.step() ? st.column(0).getInt64() : 0;
    }
    Statement& st =
        _statement("SELECT COUNT(*) FROM readings r JOIN meters m ON m.id = r.meter_id WHERE " +
                   std::string(kHousehold) + " AND r.id > ? AND r.receiver_id IS NULL");
    ResetOnExit guard(st);
    st.bindAll(jsonList(householdList()), afterId);
    return st.step() ? st.column(0).getInt64() : 0;
}

std::set<std::int64_t> ServerDatabase::householdErtIds() {
    Statement& st = _statement("SELECT m.ert_id FROM meters m WHERE " + std::string(kHousehold));
    ResetOnExit guard(st);
    st.bindAll(jsonList(householdList()));
    std::set<std::int64_t> ids;
    while (st.step()) ids.insert(st.column(0).getInt64());
    return ids;
}

std::int64_t ServerDatabase::newestReadingId() {
    Statement& st = _statement("SELECT IFNULL(MAX(id), 0) FROM readings");
    ResetOnExit guard(st);
    return st.step() ? st.column(0).getInt64() : 0;
}

}  // namespace quillaby::db
