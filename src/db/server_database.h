#pragma once
// One SQLite connection to the server's database: schema, settings, host identity, meters,
// readings, usage statistics and weather rows.
// Thread safety: none; each object belongs to one database thread of AsyncDatabase (or to
// one test), which is its only user.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/household.h"
#include "db/sqlite.h"
#include "util/time.h"

namespace quillaby::db {

struct MeterRecord {
    std::int64_t id;
    std::int64_t ertId;
    std::string name;
    std::string kind;
    std::string protocol;
    std::optional<std::int64_t> addressId;
    std::string addedAt;
    bool hidden = false;  // the owner hid it (a neighbour's meter)
};

// The meter of a row that has the columns id, ert_id, name, kind, protocol, address_id,
// added_at and hidden.
MeterRecord meterRecordOf(Statement& row);

struct ReadingRecord {
    std::int64_t consumption;
    std::string timestamp;
    std::string protocol;
};

// A reading's place in the newest-first order of recentReadings: time, then consumption,
// then row id, all descending (the order in which the covering index is read backwards).
struct ReadingKey {
    std::string timestamp;
    std::int64_t consumption = 0;
    std::int64_t id = 0;
};

struct ReadingRow {
    ReadingRecord reading;
    ReadingKey key;
};

// A meter's place in the oldest-registration-first order of allMeters.
struct MeterKey {
    std::string addedAt;
    std::int64_t id = 0;
};

struct DailyRange {
    std::string day;
    std::int64_t maxConsumption;
    std::int64_t minConsumption;
};

// Usage figures are real numbers of the meter's raw units: each step between two readings is
// spread over the time between them, so an hour holds parts of steps.
struct UsageTotals {
    double current;  // 0 when the window holds no usage
    std::int64_t currentSamples;
};

struct HourlyUsage {
    std::string hour;  // 2024-05-01T13:00:00
    double delta;
    std::int64_t samples;
};

struct DailyUsage {
    std::string day;  // 2024-05-01
    double delta;
    std::int64_t samples;
};

struct HeatmapCell {
    std::string dow;  // "0" (Sunday) to "6"
    std::string hr;   // "00" to "23"
    double avgDelta;
    std::int64_t samples;
};

struct PeakHour {
    std::string hour;
    double delta;
};

struct WeatherSnapshot {
    double tempF;
    std::string condition;
    std::int64_t humidity;
    double windMph;
    std::string fetchedAt;
};

struct DayTemps {
    std::optional<double> avgTempF;
    std::optional<double> maxTempF;
    std::optional<double> minTempF;
};

// Day text -> temperatures; day texts sort in date order.
using DailyTemps = std::map<std::string, DayTemps>;

// A place to fetch weather for: an address row whose coordinates are both set.
struct AddressEntry {
    std::int64_t id;
    std::string label;
    double lat;
    double lng;
};

struct UsageWindow;
struct WholeHours;

// A reading as one receiver heard it: this server's dongle or another server's, whose
// readings reach this one through the MQTT broker.
struct HeardReading {
    std::int64_t ertId = 0;
    std::optional<std::int64_t> msgType;  // none: the sender did not know it
    std::string protocol;
    std::int64_t consumption = 0;
    std::optional<std::int64_t> generation;
    util::TimePoint at{};
    std::string receiver;  // the receiver's host id; empty: this server's dongle
    std::optional<double> signalDb;
};

enum class HeardOutcome : std::uint8_t {
    stored,
    duplicate,  // the same transmission was stored already, as another receiver heard it
    refused,    // a receiver beyond kMaxReceivers
    expired,    // older than retention keeps its meter's readings: the hour's figures are final
};

struct HeardResult {
    HeardOutcome outcome = HeardOutcome::stored;
    std::int64_t readingId = 0;  // stored only
};

// One receiver and what it has sent, for the owner's list.
struct ReceiverMeterRecord {
    std::int64_t ertId = 0;
    std::string name;
    std::string kind;
    std::int64_t readings = 0;  // heard since first seen, duplicates included
    std::string lastSeen;       // local time text of the newest reading heard
    std::optional<double> signalDb;
};

struct ReceiverRecord {
    std::string hostId;
    std::string name;  // given by the owner; empty until then
    std::string firstSeen;
    std::string lastSeen;
    std::int64_t readings = 0;    // stored
    std::int64_t duplicates = 0;  // heard after another receiver's copy was stored
    // Readings heard (stored or duplicate) in the hour `hour` ("2024-05-01T13") and the
    // hour before it, by the time they arrived.
    std::string hour;
    std::int64_t hourReadings = 0;
    std::int64_t previousHourReadings = 0;
    std::vector<ReceiverMeterRecord> householdMeters;
    std::int64_t otherMeters = 0;  // meters heard that are not the household's

    // Readings heard in the last hour, estimated from the two hours' tallies: this hour's
    // and the part of the hour before that the last sixty minutes still cover.
    double readingsPerHour(util::TimePoint now) const;
};

// One reading of this server's own to pass on to the broker.
struct ShareRow {
    std::int64_t id = 0;
    std::int64_t ertId = 0;
    std::string protocol;
    std::optional<std::int64_t> msgType;
    std::int64_t consumption = 0;
    std::string timestamp;
    std::optional<std::int64_t> generation;
    bool household = false;  // the household's meter (db/household.h)
};

// Two copies of one transmission are at most this far apart.
inline constexpr std::int64_t kDuplicateWindowSeconds = 60;
// Receivers recorded at most: a sender on the broker can make up host ids at will.
inline constexpr std::int64_t kMaxReceivers = 1000;

// The size the write-ahead log is kept near: checkpointed when it holds this much, cut back
// to it when it restarts, and truncated when idle above it. The small bound is every
// connection's at open and fits a disk of a few megabytes; on a disk with room the server
// takes the large one (setLogBound): a page changed by many groups of readings between two
// checkpoints goes to the file once, not once per small log.
inline constexpr std::int64_t kWalBoundBytes = 256 * 1024;
inline constexpr std::int64_t kLargeWalBoundBytes = 4 * 1024 * 1024;
// Meters registered at most: a transmitter in range can make up ERT ids at will.
inline constexpr std::int64_t kDefaultMeterLimit = 5000;
// The page size of a file the server creates.
inline constexpr int kNewFilePageSize = 1024;

class ServerDatabase {
  public:
    explicit ServerDatabase(std::string path);
    ~ServerDatabase();
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    const std::string& path() const { return _path; }

    // Opens or creates the file and brings the schema up to date. Throws SqliteError.
    void open();
    // As open(), but a missing file is an error (SQLITE_CANTOPEN), never a new database.
    void openExisting();
    // Finalizes every statement and closes the connection; a second call does nothing.
    void close();
    bool isOpen() const { return _db != nullptr; }

    // The bound of the write-ahead log for this connection's checkpoints (kWalBoundBytes
    // unless set); taken at once when open, else at open.
    void setLogBound(std::int64_t bytes);
    std::int64_t logBound() const { return _logBound; }

    // The raw settings table; the server reads and writes it through db/settings.h.
    std::optional<std::string> getSetting(std::string_view key);
    void setSetting(std::string_view key, std::string_view value);
    std::string ensureHostId();

    // `generation` (net meters only) is kept beside the reading in reading_generation.
    // `decodedAt` is when the reading was decoded, for readings stored later than that
    // (grouped, or held back while the disk was failing); without it the reading is now.
    // Returns the reading's row id.
    std::int64_t insertReading(std::int64_t ertId, std::int64_t ertType, std::string_view protocol,
                               std::int64_t consumption,
                               std::optional<std::int64_t> generation = std::nullopt,
                               std::optional<util::TimePoint> decodedAt = std::nullopt);
    std::optional<std::int64_t> readingGeneration(std::int64_t readingId);

    // Registering a meter beyond `limit` removes the meters heard longest ago (with their
    // readings and figures), down to 1 % below the limit, but never one of the household: a
    // meter linked to an address, named by its owner (a name other than the automatic
    // "Meter <ERT id>"), listed in `keptErtIds` (the MQTT list) or in the netidm_meters
    // setting. The list is the household's for retention too (db/household.h), and is
    // shared with the connections that share it (shareListedMeters).
    void setMeterBound(std::int64_t limit, std::set<std::int64_t> keptErtIds);
    // Shares the configuration's list of household meters with other connections.
    void shareListedMeters(std::shared_ptr<ListedMeters> listed) { _listed = std::move(listed); }
    // The ERT ids listed as the household's: the configuration's list and netidm_meters.
    std::set<std::int64_t> householdList();
    std::int64_t meterCount();
    // Meters removed by the bound since this object was made.
    std::uint64_t prunedMeters() const { return _prunedMeters; }
    std::optional<std::string> meterKind(std::int64_t meterId);
    std::vector<MeterRecord> allMeters();
    std::optional<std::int64_t> getMeterIdByErtId(std::int64_t ertId);
    std::optional<std::int64_t> meterAddressId(std::int64_t meterId);
    std::vector<ReadingRecord> recentReadings(std::int64_t meterId, std::int64_t limit);
    // Pages of the same lists for answers sent in pieces: at most `limit` rows that come
    // after `after` (from the start when none), keyed on the order's columns rather than
    // skipped by count, so that a page costs the same wherever it starts and a row
    // stored between two pages shifts nothing. Meters hidden by the owner are left out.
    std::vector<ReadingRow> readingsAfter(std::int64_t meterId,
                                          const std::optional<ReadingKey>& after,
                                          std::int64_t limit);
    std::vector<MeterRecord> visibleMetersAfter(const std::optional<MeterKey>& after,
                                                std::int64_t limit);
    std::vector<DailyRange> dailyReadings(std::int64_t meterId, std::int64_t days);
    // When the meter was first heard (local time text), also when retention has deleted
    // that reading since.
    std::optional<std::string> firstReadingTime(std::int64_t meterId);
    // The readings with `from` <= time < `to` (local time texts), oldest first (ties in time
    // by consumption, then row id), at most `limit` after `after`: the pieces of an export.
    std::vector<ReadingRow> readingsBetween(std::int64_t meterId, const std::string& from,
                                            const std::string& to,
                                            const std::optional<ReadingKey>& after,
                                            std::int64_t limit);
    // The usage figures of the whole hours from `from` up to `to` (local time texts of hour
    // starts), brought up to date first: the dashboard's figures for any span.
    UsageWindow usageWindowBetween(std::int64_t meterId, const std::string& from,
                                   const std::string& to);

    // The meter's hours from `bound` (a local time text) on, the first cut there, brought up
    // to date first: what the figures below are made of.
    UsageWindow usageSince(std::int64_t meterId, const std::string& bound);

    UsageTotals usageTotals(std::int64_t meterId);
    std::vector<HourlyUsage> hourlyUsage(std::int64_t meterId, std::int64_t hours);
    std::vector<DailyUsage> dailyUsage(std::int64_t meterId, std::int64_t days);
    std::vector<HeatmapCell> usageHeatmap(std::int64_t meterId, std::int64_t days);
    std::vector<PeakHour> peakReadings(std::int64_t meterId, std::int64_t hours);
    std::optional<WeatherSnapshot> latestWeather(std::int64_t addressId);
    DailyTemps dailyWeatherRange(std::int64_t addressId, std::int64_t days);

    // Weather records. Returns the new row id.
    std::int64_t insertAddress(std::string_view label, std::string_view street,
                               std::string_view city, std::string_view state, std::string_view zip,
                               double lat, double lng);
    // Oldest address first.
    std::vector<AddressEntry> addressesWithCoords();
    void insertWeather(std::int64_t addressId, double tempF, std::string_view condition,
                       std::int64_t humidity, double windMph);
    // Day texts of the dates from `start` to `end` (calendar steps at the clock time of
    // `start`, while not later than `end`) that have no daily_weather row for the address,
    // in date order.
    std::vector<std::string> missingDailyWeatherDays(std::int64_t addressId, util::TimePoint start,
                                                     util::TimePoint end);
    // Stores one day's temperatures; a null never replaces a stored temperature, while the
    // source and the fetch time always take the latest write.
    void upsertDailyWeather(std::int64_t addressId, std::string_view day,
                            std::optional<double> avgTempF, std::optional<double> maxTempF,
                            std::optional<double> minTempF, std::string_view source);

    // Several receivers (db/receivers.cpp). A reading that another receiver heard, or one of
    // this server's own while it collects (`deduplicate`), is stored only when no reading of
    // the same meter, protocol and consumption lies within kDuplicateWindowSeconds of it;
    // otherwise it counts as a duplicate against its receiver. Either way the receiver's
    // figures follow. Readings of this server's own carry no receiver in the readings table.
    HeardResult storeHeard(const HeardReading& reading, std::string_view ownHostId,
                           bool deduplicate);
    // Every receiver with the household's meters (db/household.h) it hears.
    std::vector<ReceiverRecord> allReceivers();
    // False when no receiver has that host id.
    bool renameReceiver(std::string_view hostId, std::string_view name);
    // This server's own readings after row `afterId`, oldest first, each marked whether its
    // meter is the household's.
    std::vector<ShareRow> ownReadingsAfter(std::int64_t afterId, std::int64_t limit);
    std::int64_t countOwnReadingsAfter(std::int64_t afterId, bool householdOnly);
    // ERT ids of the household's meters.
    std::set<std::int64_t> householdErtIds();
    // 0 for a database without readings.
    std::int64_t newestReadingId();

    // The statement for `sql` from this connection's cache, prepared on first use and kept
    // until close(), reset and ready: how every query of src/db runs.
    Statement& statement(std::string_view sql) { return _statement(sql); }
    // The same cache, for the functions that take their statements from a StatementFor.
    StatementFor statements() {
        return [this](std::string_view sql) -> Statement& { return _statement(sql); };
    }
    // The raw connection, for the few callers that run their own statements.
    Connection& connection();
    // Checkpoints the whole log and cuts its file back to nothing, unless a reader is on it
    // (a backup's snapshot): then it does what it can and returns at once, for a writer that
    // waited for the reader would keep the readings waiting as long. Throws SqliteError.
    void truncateLog();

  private:
    void _migrate();
    std::int64_t _insertReading(std::int64_t ertId, std::optional<std::int64_t> msgType,
                                std::string_view protocol, std::int64_t consumption,
                                std::optional<std::int64_t> generation, util::TimePoint at,
                                std::optional<std::int64_t> receiverId);
    // The receiver row of a host id, made on first use; none when the table is full.
    std::optional<std::int64_t> _receiverId(std::string_view hostId);
    void _pruneMeters(std::int64_t newMeterId);
    void _boundLog();
    std::int64_t _ensureMeterId(std::int64_t ertId, std::int64_t ertType,
                                std::string_view protocol);
    // The open connection; throws SqliteError before open() and after close().
    Connection& _open();
    void _openWith(int flags);
    // The statement for `sql`, prepared on first use and kept until close(), reset and ready.
    Statement& _statement(std::string_view sql);
    // The usage figures of the meter's window starting at `bound`, brought up to date first.
    UsageWindow _usageWindow(std::int64_t meterId, const std::string& bound);
    // The start of the hour that the clock is in now (local clock microseconds).
    static std::int64_t _hourUnderWay();
    // The start of the hour before which the meter's figures are final now (retention).
    std::int64_t _finalHoursBefore(std::int64_t meterId);

    std::string _path;
    std::unique_ptr<Connection> _db;
    // Declared after _db so that they are finalized before the connection goes.
    std::map<std::string, Statement, std::less<>> _statements;
    std::unique_ptr<WholeHours> _wholeHours;
    std::int64_t _meterLimit = kDefaultMeterLimit;
    std::int64_t _logBound = kWalBoundBytes;
    std::shared_ptr<ListedMeters> _listed = std::make_shared<ListedMeters>();
    std::optional<std::int64_t> _meterCount;  // of the open file
    std::uint64_t _prunedMeters = 0;
};

}  // namespace quillaby::db
