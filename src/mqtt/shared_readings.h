#pragma once
// The readings that receivers pass to each other through the broker: one JSON object per
// reading on PREFIX/HOSTID/readings, what a receiver sends and what a collector takes in.
// Pure functions, no I/O.
//
// {"ert_id":50000000,"protocol":"SCM","msg_type":7,"consumption":123456,
//  "timestamp":"2024-05-01T13:45:07.123456","utc_offset":"+02:00","reading_id":4711}
// plus "signal_db" when the receiver knows it and "generation" for net meters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/server_database.h"
#include "meter/meter.h"
#include "mqtt/messages.h"
#include "util/environment.h"
#include "util/time.h"

namespace quillaby::mqtt {

enum class ShareMode : std::uint8_t { off, household, all };

// QUILLABY_MQTT_SHARE (household or all) and QUILLABY_MQTT_COLLECT (on). A value that is
// none of these leaves the feature off, with a line in `errors`.
struct ShareSettings {
    ShareMode share = ShareMode::off;
    bool collect = false;
    std::vector<std::string> errors;

    static ShareSettings fromEnvironment(const util::Environment& env);
};

// PREFIX/HOSTID/readings, and the filter of every receiver's: PREFIX/+/readings.
std::string sharedReadingsTopic(const Topics& topics);
std::string collectFilter(std::string_view prefix);

// "+02:00": the local zone's offset at the local time text `local` (as stored); none for a
// text that is no local time.
std::optional<std::string> utcOffsetOf(std::string_view local);

std::string sharedReadingJson(const db::ShareRow& row, std::optional<double> signalDb = {});

// A message that must not be stored is counted and dropped; larger ones are not even read.
inline constexpr std::size_t kMaxSharedMessageBytes = 1024;
// A receiver's clock may run this far ahead of ours; a time further ahead is implausible,
// as is one older than kOldestSharedDays (a receiver that lost its clock).
inline constexpr std::int64_t kFutureSlackSeconds = 300;
inline constexpr std::int64_t kOldestSharedDays = 366;

struct CollectedReading {
    meter::Reading reading;  // its timestamp: the instant the receiver heard it
    std::string receiver;    // the receiver's host id
    std::optional<double> signalDb;
    bool typeKnown = true;
    std::int64_t remoteId = 0;  // the receiver's row id
};
struct RejectedMessage {
    std::string reason;
};
struct OwnMessage {};  // this server's own, come back through the broker
using SharedMessage = std::variant<CollectedReading, RejectedMessage, OwnMessage>;

SharedMessage parseSharedReading(std::string_view topic, std::string_view payload,
                                 std::string_view ownHostId, util::TimePoint now);

}  // namespace quillaby::mqtt
