#pragma once
// The server's figures for people (/api/status, JSON) and for monitoring (/metrics, the
// Prometheus text exposition format). Each subsystem writes its own member; the pages are
// rendered from a snapshot on the event loop.
// Thread safety: main thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alerts/kinds.h"

namespace quillaby::server {

struct ServerStatus {
    std::string version;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // How strongly a household meter is heard (dB above the noise floor); none until heard.
    struct MeterSignal {
        std::int64_t ertId = 0;
        std::string name{};
        std::optional<float> lastDb{};
        std::optional<float> medianDb{};
    };

    struct Radio {
        std::string state = "starting";  // "starting", "streaming" or "failed"
        std::optional<std::string> error;
        std::optional<std::string> tuner{};  // the tuner found on the dongle
        std::vector<MeterSignal> meters{};   // the household's
    } radio;

    // Counts since start.
    struct Readings {
        std::uint64_t decoded = 0;
        std::uint64_t stored = 0;
        std::uint64_t pending = 0;
        std::uint64_t dropped = 0;
    } readings;

    struct Meters {
        std::uint64_t registered = 0;
        std::uint64_t limit = 0;
        std::uint64_t pruned = 0;  // removed by the bound since start
    } meters;

    struct Storage {
        std::optional<std::string> lastError;  // of the last failed write; null once one succeeds
        // Unknown (null) until first looked at.
        std::optional<std::int64_t> dbBytes;    // the file and its write-ahead log
        std::optional<std::int64_t> freeBytes;  // of the file system holding the database
        std::optional<std::int64_t> readings;
        std::optional<std::string> oldestReading;       // local time text
        std::optional<std::int64_t> growthBytesPerDay;  // bytes a day, rounded
        std::optional<std::int64_t> daysUntilFull;      // none while shrinking or unknown
        // Days the readings are kept; none: for ever.
        std::optional<std::int64_t> neighboursDays;
        std::optional<std::int64_t> householdDays;
        bool retentionKnown = false;
    } storage;

    struct Api {
        std::uint64_t openConnections = 0;
        std::uint64_t evictedConnections = 0;  // closed to make room for a newcomer or an answer
    } api;

    struct Decoder {
        std::uint64_t backlog = 0;              // sample blocks waiting for the decoder worker
        std::uint64_t sampleBlocksDropped = 0;  // dropped because that queue was full
    } decoder;

    struct Weather {
        std::string state = "off";
        std::optional<std::string> lastSuccess;  // local time text
        std::optional<std::string> lastError;
    } weather;

    struct Tunnel {
        std::string state = "off";
        std::optional<std::string> publicUrl;
        std::optional<std::string> lastError;
    } tunnel;

    struct Mqtt {
        std::string state = "off";
        std::uint64_t dropped = 0;  // readings pushed out of the full queue for the broker
        // This server's readings passed on to the other receivers; none when not sharing.
        struct Shared {
            std::uint64_t sent = 0;     // acknowledged by the broker since start
            std::uint64_t pending = 0;  // stored, to be shared, not yet acknowledged
            std::int64_t lastAckedId = 0;
        };
        std::optional<Shared> shared;
        // Other receivers' readings taken in since start; none when not collecting.
        struct Collected {
            std::uint64_t received = 0;
            std::uint64_t stored = 0;
            std::uint64_t duplicates = 0;  // the own dongle's included
            std::uint64_t rejected = 0;
        };
        std::optional<Collected> collected;
    } mqtt;

    struct Backup {
        std::optional<std::string> dir;   // none: no automatic backups
        std::optional<std::string> last;  // local time text of the last backup written
        std::optional<std::uint64_t> lastBytes;
        std::optional<std::string> lastError;  // of the last attempt; null once one succeeds
    } backup;

    struct Alerts {
        // Standing now, by kind, in the order of alerts::kAlertKinds.
        std::array<std::uint64_t, alerts::kAlertKinds.size()> standing{};
        // Changes sent to the webhook since start: taken, given up, pushed out of its queue.
        std::uint64_t webhookDelivered = 0;
        std::uint64_t webhookFailed = 0;
        std::uint64_t webhookDropped = 0;
    } alerts;
};

std::int64_t uptimeSeconds(const ServerStatus& status, std::chrono::steady_clock::time_point now =
                                                           std::chrono::steady_clock::now());

// {"version", "uptime_s", "radio", "readings", "meters", "storage", "api", "decoder", "weather",
//  "tunnel", "mqtt", "backup", "alerts"}
std::string statusJson(const ServerStatus& status, std::chrono::steady_clock::time_point now =
                                                       std::chrono::steady_clock::now());
// Every figure of statusJson under a name starting with "quillaby_", with # HELP and # TYPE.
std::string metricsText(const ServerStatus& status, std::chrono::steady_clock::time_point now =
                                                        std::chrono::steady_clock::now());

}  // namespace quillaby::server
