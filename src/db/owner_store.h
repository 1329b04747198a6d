#pragma once
// What the signed-in owner changes: the password hash and the sessions it opens, the
// meters' names, kinds, addresses and visibility, and the addresses themselves.
// Thread safety: as ServerDatabase (the database thread that owns it).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/server_database.h"

namespace quillaby::db {

// Stores a new password hash and signs every session out, in one transaction.
void storePasswordHash(ServerDatabase& db, std::string_view hash);

void insertSession(ServerDatabase& db, std::string_view tokenHash, std::int64_t nowSeconds);
// Opens a session when the stored password hash is still `checkedHash` (the password may
// have changed while it was checked); false, and nothing stored, otherwise.
bool openSession(ServerDatabase& db, std::string_view tokenHash, std::string_view checkedHash,
                 std::int64_t nowSeconds);
// True when the session exists, was used within maxIdle and opened within maxAge; its last
// use becomes now (at most once a minute, so that reading pages does not write all the
// time). An expired session is removed.
bool touchSession(ServerDatabase& db, std::string_view tokenHash, std::int64_t nowSeconds,
                  std::chrono::seconds maxIdle, std::chrono::seconds maxAge);
void deleteSession(ServerDatabase& db, std::string_view tokenHash);

std::optional<MeterRecord> meterByErtId(ServerDatabase& db, std::int64_t ertId);
void updateMeter(ServerDatabase& db, const MeterRecord& meter);
std::set<std::int64_t> hiddenErtIds(ServerDatabase& db);

// The owner's changes to a meter; a member without a value leaves that column as it is.
struct MeterPatch {
    std::optional<std::string> name;
    std::optional<std::string> kind;
    std::optional<bool> hidden;
    std::optional<std::optional<std::int64_t>> addressId;  // an inner null unlinks
};
struct PatchedMeter {
    std::optional<MeterRecord> meter;            // none: no meter has the ERT id
    std::optional<std::int64_t> missingAddress;  // the patch names no stored address
};
// Applies the patch in one transaction; nothing changes when the meter or the address is
// missing.
PatchedMeter patchMeter(ServerDatabase& db, std::int64_t ertId, const MeterPatch& patch);

// How often each meter was heard lately, and its latest reading: what the owner needs to
// tell the own meters from the neighbours'.
struct MeterActivity {
    std::int64_t heard = 0;  // readings since the bound
    std::optional<std::int64_t> lastConsumption;
    std::optional<std::string> lastSeen;
    std::int64_t heardSinceDay = 0;  // readings since the day bound
};
// Meter id -> activity, for readings at or after `bound` and `dayBound` (local time texts;
// the day bound at or after the other).
std::map<std::int64_t, MeterActivity> meterActivity(ServerDatabase& db, std::string_view bound,
                                                    std::string_view dayBound);

// A meter's first reading at or after a bound: with its latest, how fast its counter moves.
struct FirstReading {
    std::int64_t consumption = 0;
    std::string timestamp;
};
// Meter id -> its first reading at or after `bound` (meters without one are left out).
std::map<std::int64_t, FirstReading> firstReadingsSince(ServerDatabase& db, std::string_view bound);

struct AddressRecord {
    std::int64_t id = 0;
    std::string label;
    std::string street;
    std::string city;
    std::string state;
    std::string zip;
    std::optional<double> lat;
    std::optional<double> lng;
    std::string addedAt;
};
std::vector<AddressRecord> allAddresses(ServerDatabase& db);
std::optional<AddressRecord> addressById(ServerDatabase& db, std::int64_t id);
// Returns the new row id.
std::int64_t insertAddressRecord(ServerDatabase& db, const AddressRecord& address);
void updateAddress(ServerDatabase& db, const AddressRecord& address);
// Reads the address, lets `edit` change it and stores it, in one transaction; none when no
// address has the id. When `edit` throws, nothing changes and the exception goes on.
std::optional<AddressRecord> changeAddress(ServerDatabase& db, std::int64_t id,
                                           const std::function<void(AddressRecord&)>& edit);
// Removes the address, its weather rows and the meters' links to it; false when none.
bool deleteAddress(ServerDatabase& db, std::int64_t id);

}  // namespace quillaby::db
