#pragma once
// The settings table's catalog: every key the server stores there, each read and written as
// the type it means. No key text appears anywhere else; a new setting is its key in
// settings.cpp and its accessors here.
//
// What was typed into the table by hand is read leniently: a value that cannot be what its
// key means counts as unset (or as the safe choice the accessor names), so that one bad row
// never takes the server down.
// Thread safety: as ServerDatabase (the database thread that owns it).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meter/meter.h"
#include "meter/tariff.h"

namespace quillaby::db {

class ServerDatabase;

// How long readings are kept, per audience (db/retention.h).
inline constexpr std::int64_t kDefaultNeighboursDays = 30;
inline constexpr std::int64_t kMinRetentionDays = 1;
inline constexpr std::int64_t kMaxRetentionDays = 36500;
struct Retention {
    std::optional<std::int64_t> neighboursDays = kDefaultNeighboursDays;  // none: for ever
    std::optional<std::int64_t> householdDays;
    bool operator==(const Retention&) const = default;
};

// The owner's choice of automatic backups as stored; the environment may override either.
struct BackupSettings {
    std::optional<std::string> dir;  // none: no automatic backups
    std::optional<std::int64_t> keep;
};

// The owner's prices: per kind a unit cost (none removes it), and the currency when it
// changes (an inner none removes it).
struct PriceChanges {
    std::vector<std::pair<meter::MeterKind, std::optional<double>>> unitCosts;
    std::optional<std::optional<std::string>> currency;
};

// The household's settings that the settings page sets and the environment may override, by
// their names in the API: what the water meters count in, the MQTT broker, its login, topic
// prefix and meters, the alert webhook and silent hours, the weather service's contact.
struct HouseholdSetting {
    std::string_view name;      // in the API
    std::string_view variable;  // the environment variable that wins when set; empty: none
    bool secret;                // written, never shown back
};
inline constexpr HouseholdSetting kHouseholdSettings[] = {
    {"water_unit", "", false},
    // The URL of the environment carries the login as well.
    {"mqtt_url", "QUILLABY_MQTT_URL", false},
    {"mqtt_user", "QUILLABY_MQTT_URL", false},
    {"mqtt_password", "QUILLABY_MQTT_URL", true},
    {"mqtt_prefix", "QUILLABY_MQTT_PREFIX", false},
    {"mqtt_meters", "QUILLABY_MQTT_METERS", false},
    // A webhook's address often holds its token.
    {"alert_url", "QUILLABY_ALERT_URL", true},
    {"alert_silent_hours", "QUILLABY_ALERT_SILENT_HOURS", false},
    {"contact_email", "QUILLABY_CONTACT_EMAIL", false},
};
// The setting of an API name; none when there is no such setting.
const HouseholdSetting* householdSetting(std::string_view name);
// API name -> stored text, for the household's settings that are stored (not empty).
using HouseholdValues = std::map<std::string, std::string, std::less<>>;
// API name -> new text; none removes the setting.
using HouseholdChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Settings {
  public:
    explicit Settings(ServerDatabase& db) : _db(db) {}

    // The server's identity towards the app, the tunnel and MQTT; none until first made.
    std::optional<std::string> hostId();
    void setHostId(std::string_view id);

    std::optional<std::string> passwordHash();
    void setPasswordHash(std::string_view hash);
    // The hash of the one-time code that lets the page set the first password; none when
    // there is none (none removes it).
    std::optional<std::string> setupCodeHash();
    void setSetupCodeHash(std::optional<std::string_view> hash);

    HouseholdValues household();
    // In one transaction (or the caller's); names that are no household setting are skipped.
    void setHousehold(const HouseholdChanges& changes);

    // Remote access: private only with a viewer key; any other stored mode is open.
    bool remoteAccessPrivate();
    std::string viewerKey();  // empty when none
    void setRemoteAccess(bool open, std::string_view viewerKey);
    // Only the text the server writes switches it on.
    bool tunnelSignIn();
    void setTunnelSignIn(bool allowed);
    // The remote port the tunnel server granted last time; asked for again.
    std::optional<int> tunnelRemotePort();
    void setTunnelRemotePort(int port);

    // The price of one display unit of the kind; a stored text that is no finite number
    // counts as no price, with one warning on standard error per key and text.
    std::optional<double> unitCost(meter::MeterKind kind);
    std::optional<std::string> currency();
    // In one transaction. A kind with a list of price periods has its unit cost as the
    // list's first period: that period takes the new flat price (none: it goes).
    void setPrices(const PriceChanges& changes);

    // The day of the month a billing cycle starts on, 1 to 28; 1 (calendar months) when
    // unset or no such day.
    int billDay();
    // The kind's list of price periods; none when unset (its unit cost prices it) or when the
    // stored text is no such list (one warning on standard error per key and text).
    std::optional<meter::tariff::Tariff> tariff(meter::MeterKind kind);
    // The bill day (when given) and the kinds' lists in one transaction; the unit cost of each
    // kind follows its first period (its price when flat, else none).
    void setTariffs(std::optional<int> billDay,
                    const std::vector<std::pair<meter::MeterKind, meter::tariff::Tariff>>& tariffs);

    // The unit water is shown in (meter::unitsOf); the default when unset.
    std::string waterUnit();

    // The meters whose IDM packets are NetIDM. Items that are no ERT id are left out and,
    // when `rejected` is given, put there.
    std::set<std::int64_t> netIdmMeters(std::vector<std::string>* rejected = nullptr);
    void setNetIdmMeters(const std::set<std::int64_t>& ertIds);

    // A stored text that is neither a number of days from 1 to 36500 nor the mark of "for
    // ever" keeps the readings for ever: nothing is deleted on a guess.
    Retention retention();
    // In one transaction (or the caller's).
    void setRetention(const Retention& retention);

    // Readings shared between receivers through the MQTT broker: the last of this server's
    // readings (row id) the broker acknowledged, with every one before it. None when
    // sharing never started, or when the stored text is no row id: sharing then begins with
    // the readings stored from then on.
    std::optional<std::int64_t> shareLastAcked();
    void setShareLastAcked(std::int64_t readingId);

    BackupSettings backup();
    // Both in one transaction; a none removes the stored choice.
    void setBackup(const BackupSettings& settings);

  private:
    ServerDatabase& _db;
};

}  // namespace quillaby::db
