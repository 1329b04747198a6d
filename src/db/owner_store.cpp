/*
 * Runs the SQL behind the signed-in owner's changes: the password hash and its sessions, the
 * owner's edits of meters, per-meter activity figures, and the address book. Statements are bound
 * positionally, so bindAll's argument order must match the placeholders. The functions that check
 * before writing, or that write several tables, do it all in one immediate transaction, so no
 * other writer can commit between the check and the write.
 */
#include "db/owner_store.h"

#include "db/settings.h"
#include "db/sqlite.h"
#include "util/time.h"

namespace quillaby::db {
namespace {

// A session's last use is written again only after this long.
constexpr std::int64_t kTouchEverySeconds = 60;

// Reads the columns by name in AddressRecord's field order; a NULL lat or lng becomes an empty
// optional, so the statement must select every column of kAddressColumns.
AddressRecord addressFrom(Statement& st) {
    return {st.column("id").getInt64(),        st.column("label").getText(),
            st.column("street").getText(),     st.column("city").getText(),
            st.column("state").getText(),      st.column("zip").getText(),
            st.column("lat").optionalDouble(), st.column("lng").optionalDouble(),
            st.column("added_at").getText()};
}

// An empty value binds SQL NULL, so an unknown coordinate is stored as NULL rather than 0.
void bindOptional(Statement& st, int index, const std::optional<double>& value) {
    if (value) {
        st.bind(index, *value);
    } else {
        st.bind(index, nullptr);
    }
}

// Shared by allAddresses and addressById, which append their own ORDER BY or WHERE, so both return
// rows addressFrom can read.
constexpr std::string_view kAddressColumns =
    "SELECT id, label, street, city, state, zip, lat, lng, added_at FROM addresses";

}  // namespace

void storePasswordHash(ServerDatabase& db, std::string_view hash) {
    Connection& c = db.connection();
    // Both writes share this transaction, so the new hash is never committed while sessions opened
    // under the old password survive.
    Transaction transaction(c, Transaction::Behavior::immediate);
    Settings(db).setPasswordHash(hash);
    c.exec("DELETE FROM sessions", "signing every session out");
    transaction.commit();
}

void insertSession(ServerDatabase& db, std::string_view tokenHash, std::int64_t nowSeconds) {
    Statement& st =
        db.statement("INSERT INTO sessions(token_hash, created_at, last_used) VALUES (?, ?, ?)");
    st.bindAll(tokenHash, nowSeconds, nowSeconds);
    st.run();
}

bool openSession(ServerDatabase& db, std::string_view tokenHash, std::string_view checkedHash,
                 std::int64_t nowSeconds) {
    Transaction transaction(db.connection(), Transaction::Behavior::immediate);
    // Read under the transaction's write lock, so storePasswordHash cannot commit between this
    // check and the insert.
    if (Settings(db).passwordHash() != checkedHash) return false;
    insertSession(db, tokenHash, nowSeconds);
    transaction.commit();
    return true;
}

bool touchSession(ServerDatabase& db, std::string_view tokenHash, std::int64_t nowSeconds,
                  std::chrono::seconds maxIdle, std::chrono::seconds maxAge) {
    Statement& find = db.statement("SELECT created_at, last_used FROM sessions WHERE token_hash=?");
    find.bindAll(tokenHash);
    struct Times {
        std::int64_t createdAt;
        std::int64_t lastUsed;
    };
    const auto times = firstRow(find, [](Statement& row) {
        return Times{row.column("created_at").getInt64(), row.column("last_used").getInt64()};
    });
    if (!times) return false;
    const std::int64_t lastUsed = times->lastUsed;
    // With maxIdle 3600, a last_used 3700 seconds old expires and is deleted, one 3500 seconds old
    // passes. As last_used is rewritten only every kTouchEverySeconds, idle time counts from a
    // write up to 59 seconds before the true last use.
    if (nowSeconds - lastUsed > maxIdle.count() || nowSeconds - times->createdAt > maxAge.count()) {
        deleteSession(db, tokenHash);
        return false;
    }
    // A use 30 seconds after the last write writes nothing; one 60 or more seconds after writes
    // now.
    if (nowSeconds - lastUsed >= kTouchEverySeconds) {
        Statement& touch = db.statement("UPDATE sessions SET last_used=? WHERE token_hash=?");
        touch.bindAll(nowSeconds, tokenHash);
        touch.run();
    }
    return true;
}

void deleteSession(ServerDatabase& db, std::string_view tokenHash) {
    Statement& st = db.statement("DELETE FROM sessions WHERE token_hash=?");
    st.bindAll(tokenHash);
    st.run();
}

std::optional<MeterRecord> meterByErtId(ServerDatabase& db, std::int64_t ertId) {
    Statement& st = db.statement(
        "SELECT id, ert_id, name, kind, protocol, address_id, added_at, hidden FROM "
        "meters WHERE ert_id=?");
    st.bindAll(ertId);
    return firstRow(st, meterRecordOf);
}

void updateMeter(ServerDatabase& db, const MeterRecord& meter) {
    Statement& st =
        db.statement("UPDATE meters SET name=?, kind=?, address_id=?, hidden=? WHERE id=?");
    // Fills placeholders 1 and 2; ert_id, protocol and added_at are never changed here.
    st.bindAll(meter.name, meter.kind);
    if (meter.addressId) {
        st.bind(3, *meter.addressId);
    } else {
        st.bind(3, nullptr);
    }
    // Stored as 0 or 1; hiddenErtIds selects the rows whose hidden is not 0.
    st.bind(4, std::int64_t{meter.hidden ? 1 : 0});
    st.bind(5, meter.id);
    st.run();
}

std::set<std::int64_t> hiddenErtIds(ServerDatabase& db) {
    Statement& st = db.statement("SELECT ert_id FROM meters WHERE hidden<>0");
    ResetOnExit reset(st);
    std::set<std::int64_t> ids;
    while (st.step()) ids.insert(st.column("ert_id").getInt64());
    return ids;
}

PatchedMeter patchMeter(ServerDatabase& db, std::int64_t ertId, const MeterPatch& patch) {
    Transaction transaction(db.connection(), Transaction::Behavior::immediate);
    PatchedMeter result;
    auto meter = meterByErtId(db, ertId);
    // No meter: both members of the result stay empty and nothing is written.
    if (!meter) return result;
    // Only an outer value holding an id is looked up; an outer value holding null unlinks without
    // a check. Checking before any member is copied leaves the meter untouched when the address is
    // missing.
    if (patch.addressId && *patch.addressId && !addressById(db, **patch.addressId)) {
        result.missingAddress = **patch.addressId;
        return result;
    }
    if (patch.name) meter->name = *patch.name;
    if (patch.kind) meter->kind = *patch.kind;
    if (patch.hidden) meter->hidden = *patch.hidden;
    if (patch.addressId) meter->addressId = *patch.addressId;
    updateMeter(db, *meter);
    transaction.commit();
    result.meter = std::move(meter);
    return result;
}

std::map<std::int64_t, MeterActivity> meterActivity(ServerDatabase& db, std::string_view bound,
                                                    std::string_view dayBound) {
    // Per meter through its (meter_id, timestamp) index: the counts in the windows and the
    // newest reading.
    Statement& st = db.statement(
        "SELECT m.id AS id, "
        "(SELECT COUNT(*) FROM readings r WHERE r.meter_id=m.id AND r.timestamp>=?) "
        "AS heard, "
        "(SELECT COUNT(*) FROM readings r WHERE r.meter_id=m.id AND r.timestamp>=?) "
        "AS heard_day, "
        "(SELECT consumption FROM readings r WHERE r.meter_id=m.id "
        "ORDER BY r.timestamp DESC LIMIT 1) AS last_consumption, "
        "(SELECT timestamp FROM readings r WHERE r.meter_id=m.id "
        "ORDER BY r.timestamp DESC LIMIT 1) AS last_seen "
        "FROM meters m");
    // The first placeholder takes bound (heard), the second dayBound (heard_day).
    st.bindAll(bound, dayBound);
    ResetOnExit reset(st);
    std::map<std::int64_t, MeterActivity> activity;
    while (st.step()) {
        // Every meter gets an entry, one without readings with counts 0 and empty last values. The
        // braces follow MeterActivity's field order, not the column order.
        activity[st.column("id").getInt64()] = {
            st.column("heard").getInt64(), st.column("last_consumption").optionalInt64(),
            st.column("last_seen").optionalText(), st.column("heard_day").getInt64()};
    }
    return activity;
}

std::map<std::int64_t, FirstReading> firstReadingsSince(ServerDatabase& db,
                                                        std::string_view bound) {
    // A meter with no reading at or after the bound gets a NULL rowid from the subquery, so the
    // join drops it.
    Statement& st = db.statement(
        "SELECT m.id, r.consumption, r.timestamp FROM meters m JOIN readings r ON "
        "r.rowid = (SELECT rowid FROM readings WHERE meter_id=m.id AND timestamp>=? "
        "ORDER BY timestamp LIMIT 1)");
    st.bindAll(bound);
    ResetOnExit reset(st);
    std::map<std::int64_t, FirstReading> first;
    while (st.step())
        first[st.column(0).getInt64()] = {st.column(1).getInt64(), st.column(2).getText()};
    return first;
}

std::vector<AddressRecord> allAddresses(ServerDatabase& db) {
    Statement& st = db.statement(std::string(kAddressColumns) + " ORDER BY id");
    ResetOnExit reset(st);
    std::vector<AddressRecord> rows;
    while (st.step()) rows.push_back(addressFrom(st));
    return rows;
}

std::optional<AddressRecord> addressById(ServerDatabase& db, std::int64_t id) {
    Statement& st = db.statement(std::string(kAddressColumns) + " WHERE id=?");
    st.bindAll(id);
    return firstRow(st, addressFrom);
}

std::int64_t insertAddressRecord(ServerDatabase& db, const AddressRecord& a) {
    Statement& st = db.statement(
        "INSERT INTO addresses(label, street, city, state, zip, lat, lng, added_at) "
        "VALUES (?,?,?,?,?,?,?,?)");
    st.bindAll(a.label, a.street, a.city, a.state, a.zip);
    bindOptional(st, 6, a.lat);
    bindOptional(st, 7, a.lng);
    // added_at is always now's local time text; the record's id and addedAt are ignored.
    st.bind(8, util::localTimeText(util::now()));
    st.run();
    return db.connection().lastInsertRowId();
}

void updateAddress(ServerDatabase& db, const AddressRecord& a) {
    Statement& st = db.statement(
        "UPDATE addresses SET label=?, street=?, city=?, state=?, zip=?, lat=?, lng=? "
        "WHERE id=?");
    st.bindAll(a.label, a.street, a.city, a.state, a.zip);
    bindOptional(st, 6, a.lat);
    bindOptional(st, 7, a.lng);
    // added_at is not in the SET list, so it keeps the value written at insert.
    st.bind(8, a.id);
    st.run();
}

std::optional<AddressRecord> changeAddress(ServerDatabase& db, std::int64_t id,
                                           const std::function<void(AddressRecord&)>& edit) {
    Transaction transaction(db.connection(), Transaction::Behavior::immediate);
    auto address = addressById(db, id);
    if (!address) return std::nullopt;
    edit(*address);
    updateAddress(db, *address);
    transaction.commit();
    return address;
}

bool deleteAddress(ServerDatabase& db, std::int64_t id) {
    Connection& c = db.connection();
    Transaction transaction(c, Transaction::Behavior::immediate);
    // The meters' links and weather rows go in the same transaction as the address, so all change
    // or none; they run even when no address has the id.
    for (const char* sql : {"UPDATE meters SET address_id=NULL WHERE address_id=?",
                            "DELETE FROM weather WHERE address_id=?",
                            "DELETE FROM daily_weather WHERE address_id=?"}) {
        Statement& st = db.statement(sql);
        st.bindAll(id);
        st.run();
    }
    Statement& st = db.statement("DELETE FROM addresses WHERE id=?");
    st.bindAll(id);
    st.run();
    // Read right after the address DELETE, so only that statement's row count decides the result.
    const bool removed = c.changes() > 0;
    transaction.commit();
    return removed;
}

}  // namespace quillaby::db
