#pragma once
// What the signed-in owner changes: the password hash and the sessions it opens, the
// meters' names, kinds, addresses and visibility, and the addresses themselves.
// Thread safety: as ServerDatabase (the database thread that owns it).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/server_database.h"

namespace quillaby::db {

inline constexpr std::string_view kPasswordHashKey = "password_hash";

// Stores a new password hash and signs every session out, in one transaction.
void storePasswordHash(ServerDatabase& db, std::string_view hash);

void insertSession(ServerDatabase& db, std::string_view tokenHash, std::int64_t nowSeconds);
// True when the session exists, was used within maxIdle and opened within maxAge; its last
// use becomes now (at most once a minute, so that reading pages does not write all the
// time). An expired session is removed.
bool touchSession(ServerDatabase& db, std::string_view tokenHash, std::int64_t nowSeconds,
                  std::chrono::seconds maxIdle, std::chrono::seconds maxAge);
void deleteSession(ServerDatabase& db, std::string_view tokenHash);

std::optional<MeterRecord> meterByErtId(ServerDatabase& db, std::int64_t ertId);
void updateMeter(ServerDatabase& db, const MeterRecord& meter);
std::set<std::int64_t> hiddenErtIds(ServerDatabase& db);

// How often each meter was heard lately, and its latest reading: what the owner needs to
// tell the own meters from the neighbours'.
struct MeterActivity {
    std::int64_t heard = 0;  // readings since the bound
    std::optional<std::int64_t> lastConsumption;
    std::optional<std::string> lastSeen;
};
// Meter id -> activity, for readings at or after `bound` (a local time text).
std::map<std::int64_t, MeterActivity> meterActivity(ServerDatabase& db, std::string_view bound);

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
// Removes the address, its weather rows and the meters' links to it; false when none.
bool deleteAddress(ServerDatabase& db, std::int64_t id);

}  // namespace quillaby::db
