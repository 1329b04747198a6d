/*
 * Stores each server setting as a text row in the settings table through ServerDatabase's
 * getSetting and setSetting, and converts each row to and from the typed value the Settings
 * methods return. Reads are lenient: text that is out of range or cannot be parsed becomes none or
 * a default, and some cases print one warning on standard error. Household settings marked secret
 * are sealed with a per-database key before storage and opened again on read; a value that cannot
 * be opened counts as unset. Writers that touch several rows use WriteScope, so those rows change
 * together. Prices and tariffs are kept in step: setPrices rewrites a kind's first period, and
 * setTariffs derives the unit cost from that period.
 */
#include "db/settings.h"

#include <iostream>
#include <iterator>
#include <map>
#include <mutex>

#include "db/sealed.h"
#include "db/server_database.h"
#include "db/sqlite.h"
#include "util/integer.h"
#include "util/json/json_real.h"
#include "util/real_text.h"

namespace quillaby::db {
namespace {

// Every key of the settings table.
constexpr std::string_view kHostIdKey = "host_id";
constexpr std::string_view kPasswordHashKey = "password_hash";
constexpr std::string_view kRemoteAccessKey = "remote_access";
constexpr std::string_view kViewerKeyKey = "remote_access_key";
constexpr std::string_view kTunnelSignInKey = "tunnel_sign_in";
constexpr std::string_view kTunnelRemotePortKey = "tunnel_remote_port";
constexpr std::string_view kCurrencyKey = "currency";
constexpr std::string_view kWaterUnitKey = "mqtt_unit_water";
constexpr std::string_view kNetIdmKey = "netidm_meters";
constexpr std::string_view kNeighboursRetentionKey = "retention_neighbours_days";
constexpr std::string_view kHouseholdRetentionKey = "retention_household_days";
constexpr std::string_view kBackupDirKey = "backup_dir";
constexpr std::string_view kBackupKeepKey = "backup_keep";
constexpr std::string_view kBillDayKey = "bill_day";
constexpr std::string_view kShareLastAckedKey = "mqtt_share_last_acked_id";
constexpr std::string_view kSetupCodeHashKey = "setup_code_hash";
// The household's settings by their API names (kHouseholdSettings).
constexpr std::pair<std::string_view, std::string_view> kHouseholdKeys[] = {
    {"water_unit", kWaterUnitKey},      {"mqtt_url", "mqtt_url"},
    {"mqtt_user", "mqtt_user"},         {"mqtt_password", "mqtt_password"},
    {"mqtt_prefix", "mqtt_prefix"},     {"mqtt_meters", "mqtt_meters"},
    {"alert_url", "alert_url"},         {"alert_silent_hours", "alert_silent_hours"},
    {"contact_email", "contact_email"},
};
// The check compares only the two counts, so each API name needs a stored key; it does not check
// that the names match pair by pair.
static_assert(std::size(kHouseholdKeys) == std::size(kHouseholdSettings));

// A linear search by API name; an unknown name gives none, and setHousehold then skips that
// change.
std::optional<std::string_view> householdKey(std::string_view name) {
    for (const auto& [known, key] : kHouseholdKeys) {
        if (known == name) return key;
    }
    return std::nullopt;
}

// The key that seals the secrets of a database: the file "<path>.key" beside it, made on
// first use, read once per process; a database in memory uses one of this process's own.
const SealKey& sealKeyOf(ServerDatabase& db) {
    // These statics are shared by every database and thread in the process; entries are never
    // erased, and std::map does not move its nodes, so a returned reference stays valid.
    static std::mutex mutex;
    static std::map<std::string, SealKey, std::less<>> keys;
    const std::string& path = db.path();
    // All in-memory paths get a random key that is never written anywhere, so their sealed values
    // can be opened only in this process; databases with the same path string share one entry.
    const bool inMemory = path.empty() || path == ":memory:" || path.starts_with("file::memory:");
    // The lock also covers making or reading the key, so concurrent first uses of one path load it
    // only once.
    std::lock_guard lock(mutex);
    auto found = keys.find(path);
    if (found == keys.end())
        found = keys.emplace(path, inMemory ? SealKey::random() : SealKey::fromFile(path + ".key"))
                    .first;
    return found->second;
}

// A secret as it was stored sealed; none (said once on standard error) when it cannot be.
std::optional<std::string> openSecret(ServerDatabase& db, std::string_view key,
                                      const std::string& sealed) {
    std::optional<std::string> plain;
    std::string failure;
    try {
        // sealKeyOf is inside the try, so a failure to get the key is caught and reported the same
        // way as a failure to open the value.
        plain = sealKeyOf(db).open(sealed);
        if (!plain) failure = "it was sealed with another key (a database from another server?)";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!plain) {
        static std::mutex warnedMutex;
        static std::set<std::string, std::less<>> warned;
        std::lock_guard lock(warnedMutex);
        // The warning is remembered by key only, so a key warns once per process even if its
        // stored text changes later; warnOnce, by contrast, remembers key and text.
        if (warned.emplace(key).second)
            std::cerr << "Warning: setting '" + std::string(key) +
                             "' cannot be opened: " + failure +
                             "; it counts as not set: type it again on the settings "
                             "page\n"
                      << std::flush;
    }
    return plain;
}

std::string unitCostKey(meter::MeterKind kind) {
    return "unit_cost_" + std::string(meter::kindName(kind));
}

// A kind's list of price periods, as GET /api/settings/tariffs shows it.
std::string tariffKey(meter::MeterKind kind) {
    return "tariff_" + std::string(meter::kindName(kind));
}

// The stored value of a retention that keeps readings for ever.
constexpr std::string_view kKeptForever = "forever";

// `absent` is returned only when there is no row; for example, "90" gives 90, while "0", "forever"
// or "abc" give none, which means kept for ever.
std::optional<std::int64_t> daysOf(const std::optional<std::string>& stored,
                                   std::optional<std::int64_t> absent) {
    if (!stored) return absent;
    const auto days = util::parseInteger(*stored);
    if (days && *days >= kMinRetentionDays && *days <= kMaxRetentionDays) return days;
    return std::nullopt;  // "forever", or a text we cannot take for a number of days
}

// This is the inverse of daysOf: none is stored as kKeptForever and read back as none.
std::string daysText(const std::optional<std::int64_t>& days) {
    return days ? std::to_string(*days) : std::string(kKeptForever);
}

void warnOnce(std::string_view key, const std::string& text,
              std::string_view what = "is not a finite number; it is treated as no price") {
    // Read connections answer side by side; the warning is still given once.
    static std::mutex warnedMutex;
    // The set is keyed by key and text, so a different bad text for the same key warns again.
    static std::set<std::pair<std::string, std::string>> warned;
    std::lock_guard lock(warnedMutex);
    if (warned.emplace(std::string(key), text).second) {
        std::cerr << "Warning: setting '" + std::string(key) + "' " + std::string(what) + "\n"
                  << std::flush;
    }
}

// None stays none, so storeOrRemove deletes the row instead of storing text.
std::optional<std::string> realText(const std::optional<double>& value) {
    if (!value) return std::nullopt;
    std::string text;
    appendJsonReal(text, *value);
    return text;
}

void removeSetting(ServerDatabase& db, std::string_view key) {
    // Deleting a key that has no row matches nothing and changes nothing.
    Statement& st = db.statement("DELETE FROM settings WHERE key=?");
    st.bindAll(key);
    st.run();
}

void storeOrRemove(ServerDatabase& db, std::string_view key,
                   const std::optional<std::string>& value) {
    if (value) {
        db.setSetting(key, *value);
    } else {
        removeSetting(db, key);
    }
}

// A transaction of its own unless the caller is in one.
class WriteScope {
  public:
    // When the caller already holds a transaction, none is opened and commit does nothing, so the
    // caller's own commit decides whether the writes stay.
    explicit WriteScope(ServerDatabase& db) {
        if (!db.connection().inTransaction())
            _transaction.emplace(db.connection(), Transaction::Behavior::immediate);
    }
    void commit() {
        if (_transaction) _transaction->commit();
    }

  private:
    std::optional<Transaction> _transaction;
};

}  // namespace

// An empty stored id counts as no id.
std::optional<std::string> Settings::hostId() {
    auto id = _db.getSetting(kHostIdKey);
    if (id && id->empty()) return std::nullopt;
    return id;
}

void Settings::setHostId(std::string_view id) {
    _db.setSetting(kHostIdKey, id);
}

std::optional<std::string> Settings::passwordHash() {
    return _db.getSetting(kPasswordHashKey);
}

void Settings::setPasswordHash(std::string_view hash) {
    _db.setSetting(kPasswordHashKey, hash);
}

std::optional<std::string> Settings::setupCodeHash() {
    auto hash = _db.getSetting(kSetupCodeHashKey);
    if (hash && hash->empty()) return std::nullopt;
    return hash;
}

// None deletes the row; an empty hash would be stored but still read back as none.
void Settings::setSetupCodeHash(std::optional<std::string_view> hash) {
    storeOrRemove(_db, kSetupCodeHashKey, hash ? std::optional<std::string>(*hash) : std::nullopt);
}

// The returned pointer points into the constexpr array, so it stays valid for the whole program.
const HouseholdSetting* householdSetting(std::string_view name) {
    for (const HouseholdSetting& s : kHouseholdSettings) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

HouseholdValues Settings::household() {
    HouseholdValues values;
    for (const auto& [name, key] : kHouseholdKeys) {
        auto value = _db.getSetting(key);
        if (!value || value->empty()) continue;
        // A row that is not sealed, such as one typed by hand, is returned exactly as stored.
        if (isSealed(*value)) {
            value = openSecret(_db, key, *value);
            if (!value) continue;
        }
        values.emplace(std::string(name), std::move(*value));
    }
    return values;
}

void Settings::setHousehold(const HouseholdChanges& changes) {
    WriteScope scope(_db);
    for (const auto& [name, value] : changes) {
        const auto key = householdKey(name);
        if (!key) continue;
        const HouseholdSetting* setting = householdSetting(name);
        // Only a present value of a secret setting is sealed; none goes to storeOrRemove and
        // deletes the row.
        if (value && setting && setting->secret) {
            storeOrRemove(_db, *key, sealKeyOf(_db).seal(*value));
        } else {
            storeOrRemove(_db, *key, value);
        }
    }
    scope.commit();
}

bool Settings::remoteAccessPrivate() {
    // The mode must be exactly "private" and a non-empty viewer key must be stored; a missing row
    // or any other text means open.
    return _db.getSetting(kRemoteAccessKey) == "private" && !viewerKey().empty();
}

std::string Settings::viewerKey() {
    return _db.getSetting(kViewerKeyKey).value_or("");
}

void Settings::setRemoteAccess(bool open, std::string_view viewerKey) {
    // Mode and viewer key are written in one scope, so a reader never sees a new mode with the old
    // key.
    WriteScope scope(_db);
    _db.setSetting(kRemoteAccessKey, open ? "open" : "private");
    _db.setSetting(kViewerKeyKey, viewerKey);
    scope.commit();
}

bool Settings::tunnelSignIn() {
    // A missing row, "off" or any other text all mean off.
    return _db.getSetting(kTunnelSignInKey) == "on";
}

void Settings::setTunnelSignIn(bool allowed) {
    _db.setSetting(kTunnelSignInKey, allowed ? "on" : "off");
}

std::optional<int> Settings::tunnelRemotePort() {
    const auto stored = _db.getSetting(kTunnelRemotePortKey);
    if (!stored) return std::nullopt;
    const auto port = util::parseInteger(*stored);
    // For example, "0", "70000" or "x" give none.
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return static_cast<int>(*port);
}

void Settings::setTunnelRemotePort(int port) {
    _db.setSetting(kTunnelRemotePortKey, std::to_string(port));
}

std::optional<double> Settings::unitCost(meter::MeterKind kind) {
    const std::string key = unitCostKey(kind);
    const auto text = _db.getSetting(key);
    if (!text) return std::nullopt;
    const auto cost = util::parsePlainReal(*text);
    // A bad text, for example "abc", returns none and warns once for this key and text.
    if (!cost) warnOnce(key, *text);
    return cost;
}

std::optional<std::string> Settings::currency() {
    return _db.getSetting(kCurrencyKey);
}

void Settings::setPrices(const PriceChanges& changes) {
    WriteScope scope(_db);
    for (const auto& [kind, cost] : changes.unitCosts) {
        storeOrRemove(_db, unitCostKey(kind), realText(cost));
        // The tariff is read after the unit cost is stored, but it comes from its own row, so the
        // new cost changes it only through the steps below.
        auto periods = tariff(kind);
        if (!periods) continue;  // the unit cost is the whole tariff
        if (!cost) {
            // A removed cost drops the first period, so the next period, if there is one, becomes
            // the first.
            if (!periods->empty()) periods->erase(periods->begin());
        } else if (periods->empty()) {
            *periods = meter::tariff::flatTariff(*cost, currency());
        } else {
            // The first period becomes flat at the new price; tiers and bands are cleared so no
            // tiered or banded pricing is left in it.
            meter::tariff::Period& first = periods->front();
            first.pricing = meter::tariff::Pricing::flat;
            first.price = *cost;
            first.tiers.clear();
            first.bands.clear();
        }
        // The whole list is written back, even when only its first period changed.
        _db.setSetting(tariffKey(kind), meter::tariff::tariffJson(*periods).dump());
    }
    // An outer none leaves the currency as it is; an inner none removes its row.
    if (changes.currency) storeOrRemove(_db, kCurrencyKey, *changes.currency);
    scope.commit();
}

int Settings::billDay() {
    const auto text = _db.getSetting(kBillDayKey);
    const auto day = text ? util::parseInteger(*text) : std::nullopt;
    // For example, "31", "0" or a missing row all give 1.
    if (!day || *day < meter::tariff::kMinBillDay || *day > meter::tariff::kMaxBillDay) return 1;
    return static_cast<int>(*day);
}

std::optional<meter::tariff::Tariff> Settings::tariff(meter::MeterKind kind) {
    const std::string key = tariffKey(kind);
    const auto text = _db.getSetting(key);
    if (!text) return std::nullopt;
    try {
        return meter::tariff::parseTariff(meter::tariff::Json::parse(*text), key);
    } catch (const std::exception&) {
        // A text that cannot be parsed as JSON, or cannot be turned into periods, ends here and
        // yields none.
        warnOnce(key, *text, "is not a list of price periods; the kind's unit cost prices it");
        return std::nullopt;
    }
}

void Settings::setTariffs(
    std::optional<int> day,
    const std::vector<std::pair<meter::MeterKind, meter::tariff::Tariff>>& tariffs) {
    WriteScope scope(_db);
    if (day) _db.setSetting(kBillDayKey, std::to_string(*day));
    for (const auto& [kind, periods] : tariffs) {
        _db.setSetting(tariffKey(kind), meter::tariff::tariffJson(periods).dump());
        // When the first period is flat, its price becomes the unit cost; otherwise, including an
        // empty list, the unit_cost row is deleted.
        const bool flatFirst =
            !periods.empty() && periods.front().pricing == meter::tariff::Pricing::flat;
        storeOrRemove(_db, unitCostKey(kind),
                      realText(flatFirst ? std::optional(periods.front().price) : std::nullopt));
    }
    scope.commit();
}

std::string Settings::waterUnit() {
    auto unit = _db.getSetting(kWaterUnitKey);
    // Both a missing row and an empty row give the default unit.
    return unit && !unit->empty() ? std::move(*unit) : std::string(meter::kDefaultWaterUnit);
}

std::set<std::int64_t> Settings::netIdmMeters(std::vector<std::string>* rejected) {
    // With no row, an empty text is parsed.
    return meter::parseMeterIdList(_db.getSetting(kNetIdmKey).value_or(""), rejected);
}

void Settings::setNetIdmMeters(const std::set<std::int64_t>& ertIds) {
    std::string stored;
    // The ids are joined with commas in the set's ascending order, for example {12, 7} becomes
    // "7,12"; an empty set stores an empty text.
    for (const auto id : ertIds) stored += (stored.empty() ? "" : ",") + std::to_string(id);
    _db.setSetting(kNetIdmKey, stored);
}

Retention Settings::retention() {
    // With no row, neighbours' readings are kept for kDefaultNeighboursDays and household readings
    // for ever.
    return {daysOf(_db.getSetting(kNeighboursRetentionKey), kDefaultNeighboursDays),
            daysOf(_db.getSetting(kHouseholdRetentionKey), std::nullopt)};
}

void Settings::setRetention(const Retention& retention) {
    WriteScope scope(_db);
    // Both retentions are always written, with none stored as "forever", so a later read tells
    // "for ever" apart from no row.
    _db.setSetting(kNeighboursRetentionKey, daysText(retention.neighboursDays));
    _db.setSetting(kHouseholdRetentionKey, daysText(retention.householdDays));
    scope.commit();
}

BackupSettings Settings::backup() {
    BackupSettings settings;
    // An empty directory counts as no automatic backups.
    if (auto dir = _db.getSetting(kBackupDirKey); dir && !dir->empty())
        settings.dir = std::move(dir);
    if (const auto keep = _db.getSetting(kBackupKeepKey)) {
        const auto value = util::parseInteger(*keep);
        // The count must be positive; "0" or "-3" leave keep unset.
        if (value && *value > 0) settings.keep = value;
    }
    return settings;
}

void Settings::setBackup(const BackupSettings& settings) {
    WriteScope scope(_db);
    // A none in either field removes that field's row.
    storeOrRemove(_db, kBackupDirKey, settings.dir);
    storeOrRemove(_db, kBackupKeepKey,
                  settings.keep ? std::optional(std::to_string(*settings.keep)) : std::nullopt);
    scope.commit();
}

std::optional<std::int64_t> Settings::shareLastAcked() {
    const auto text = _db.getSetting(kShareLastAckedKey);
    const auto id = text ? util::parseInteger(*text) : std::nullopt;
    // A negative or unparsable text gives none, the same as no row.
    if (!id || *id < 0) return std::nullopt;
    return id;
}

void Settings::setShareLastAcked(std::int64_t readingId) {
    _db.setSetting(kShareLastAckedKey, std::to_string(readingId));
}

}  // namespace quillaby::db
