/*
 * Builds and checks the JSON readings that receivers exchange over the broker. On the way out,
 * sharedReadingJson writes a stored row with its local time text and the zone offset that
 * utcOffsetOf gets by comparing that text, read as if it were UTC, with the instant
 * util::fromLocal makes of its fields. On the way in, parseSharedReading checks the topic and host
 * id, sets this server's own messages apart, and then checks each member in a fixed order. It
 * returns the first reason found as a RejectedMessage, so a CollectedReading comes back only when
 * every member passed. ShareSettings::fromEnvironment reads the two switches.
 */
#include "mqtt/shared_readings.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "meter/usage.h"
#include "util/json/json_writer.h"
#include "util/remote_text.h"

namespace quillaby::mqtt {
namespace {

using Json = nlohmann::json;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

bool isHostId(std::string_view text) {
    // Exactly twelve characters, digits or lowercase a to f: "ABCDEF012345" fails on its case and
    // an eleven-character id on its length.
    if (text.size() != 12) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The local calendar clock of a stored time text, as broken-down fields.
std::optional<util::LocalTime> localTimeOf(std::string_view text) {
    const auto clock = meter::usage::parseTime(text);
    if (!clock) return std::nullopt;
    const std::int64_t micros = *clock;
    const std::int64_t perDay = 86'400 * kMicrosPerSecond;
    // C++ division truncates toward zero, so a time before the epoch leaves a negative remainder;
    // for micros = -1 this turns days 0 and rest -1 into days -1 and rest 86'399'999'999, which is
    // 23:59:59.999999 of the day before.
    std::int64_t days = micros / perDay;
    std::int64_t rest = micros % perDay;
    if (rest < 0) {
        rest += perDay;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    util::civilFromDays(days, year, month, day);
    // For rest = 49'507'123'456 this gives 49507 seconds, so the fields read 13, 45 and 7, with
    // 123456 microseconds.
    const std::int64_t seconds = rest / kMicrosPerSecond;
    return util::LocalTime{static_cast<int>(year),
                           static_cast<int>(month),
                           static_cast<int>(day),
                           static_cast<int>(seconds / 3600),
                           static_cast<int>(seconds / 60 % 60),
                           static_cast<int>(seconds % 60),
                           static_cast<int>(rest % kMicrosPerSecond)};
}

// "+HH:MM" or "-HH:MM" within ±14 hours, in seconds east of UTC.
std::optional<std::int64_t> parseOffset(std::string_view text) {
    // The width is fixed, so "+5:30" and "+05:30:00" are both refused.
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return {};
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    if (!digit(1) || !digit(2) || !digit(4) || !digit(5)) return {};
    const int hours = (text[1] - '0') * 10 + (text[2] - '0');
    const int minutes = (text[4] - '0') * 10 + (text[5] - '0');
    // "+14:00" passes at 840 minutes, but "+14:01" and any minutes field of 60 or more do not;
    // "-02:30" gives -9000.
    if (minutes > 59 || hours * 60 + minutes > 14 * 60) return {};
    const std::int64_t seconds = (hours * 60 + minutes) * 60;
    return text[0] == '-' ? -seconds : seconds;
}

// An integer within [low, high]; none for any other JSON value (a real, a text, a bool).
std::optional<std::int64_t> integerIn(const Json& value, std::int64_t low, std::int64_t high) {
    // A real such as 1.0 is refused even when it is whole.
    if (!value.is_number_integer()) return std::nullopt;
    // nlohmann keeps non-negative integers as unsigned, so the value is compared with `high`
    // before the cast; otherwise 18446744073709551615 would come out as -1.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(high)) return std::nullopt;
        const auto v = static_cast<std::int64_t>(u);
        return v < low ? std::nullopt : std::optional(v);
    }
    const auto v = value.get<std::int64_t>();
    if (v < low || v > high) return std::nullopt;
    return v;
}

RejectedMessage rejected(std::string reason) {
    return RejectedMessage{std::move(reason)};
}

}  // namespace

ShareSettings ShareSettings::fromEnvironment(const util::Environment& env) {
    ShareSettings settings;
    // Unset or empty leaves the default, and "off" is accepted without a line in `errors`.
    if (const auto share = env("QUILLABY_MQTT_SHARE"); share && !share->empty()) {
        if (*share == "household") {
            settings.share = ShareMode::household;
        } else if (*share == "all") {
            settings.share = ShareMode::all;
        } else if (*share != "off") {
            settings.errors.push_back("QUILLABY_MQTT_SHARE must be household, all or off, not '" +
                                      util::printable(*share) + "'; sharing stays off");
        }
    }
    if (const auto collect = env("QUILLABY_MQTT_COLLECT"); collect && !collect->empty()) {
        if (*collect == "on") {
            settings.collect = true;
        } else if (*collect != "off") {
            settings.errors.push_back("QUILLABY_MQTT_COLLECT must be on or off, not '" +
                                      util::printable(*collect) + "'; collecting stays off");
        }
    }
    return settings;
}

std::string sharedReadingsTopic(const Topics& topics) {
    return topics.prefix + "/" + topics.hostId + "/readings";
}

std::string collectFilter(std::string_view prefix) {
    return std::string(prefix) + "/+/readings";
}

// `clock` counts the local clock as if it were UTC, so subtracting the true instant leaves the
// offset: 13:45 local at +02:00 is 11:45 UTC, 120 minutes apart.
std::optional<std::string> utcOffsetOf(std::string_view local) {
    const auto fields = localTimeOf(local);
    const auto clock = meter::usage::parseTime(local);
    if (!fields || !clock) return std::nullopt;
    // The instant that local clock reading names here (mktime's choice when the clock
    // repeats an hour), and how far the clock stood from UTC then.
    const util::TimePoint instant = util::fromLocal(*fields);
    const std::int64_t offsetMicros = *clock - instant.time_since_epoch().count();
    // Seconds are truncated toward zero before whole minutes are taken.
    std::int64_t minutes = (offsetMicros / kMicrosPerSecond) / 60;
    const char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    std::string text(1, sign);
    // Digits are written one by one: 330 minutes gives 0, 5, then 3 and 0, so "+05:30".
    text += static_cast<char>('0' + minutes / 600);
    text += static_cast<char>('0' + minutes / 60 % 10);
    text += ':';
    text += static_cast<char>('0' + minutes % 60 / 10);
    text += static_cast<char>('0' + minutes % 10);
    return text;
}

std::string sharedReadingJson(const db::ShareRow& row, std::optional<double> signalDb) {
    util::JsonWriter w;
    w.beginObject();
    w.field("ert_id", row.ertId);
    w.field("protocol", row.protocol);
    w.field("msg_type", row.msgType);
    w.field("consumption", row.consumption);
    w.field("timestamp", row.timestamp);
    w.field("utc_offset", utcOffsetOf(row.timestamp));
    // The local row id; a collector reads it back as remoteId.
    w.field("reading_id", row.id);
    // signal_db and generation are written only when present, and the parser treats an absent
    // member the same as null.
    if (signalDb) w.field("signal_db", *signalDb);
    if (row.generation) w.field("generation", *row.generation);
    w.endObject();
    return w.take();
}

SharedMessage parseSharedReading(std::string_view topic, std::string_view payload,
                                 std::string_view ownHostId, util::TimePoint now) {
    // PREFIX/HOSTID/readings: the receiver is the level before the last.
    const auto last = topic.rfind('/');
    // Only the last two slashes are used, so the prefix may itself contain slashes; a topic with a
    // single slash leaves `before` at npos and is rejected.
    const auto before = last == std::string_view::npos ? last : topic.rfind('/', last - 1);
    if (before == std::string_view::npos || topic.substr(last + 1) != "readings")
        return rejected("the topic is not PREFIX/HOSTID/readings");
    const std::string_view host = topic.substr(before + 1, last - before - 1);
    if (!isHostId(host)) return rejected("the topic's host id is not 12 lowercase hex digits");
    // Own messages are recognised before the size check and parsing, so they are never parsed.
    if (host == ownHostId) return OwnMessage{};
    if (payload.size() > kMaxSharedMessageBytes)
        return rejected("larger than " + std::to_string(kMaxSharedMessageBytes) + " bytes");

    // With no callback and exceptions turned off, bad JSON gives a discarded value instead of
    // throwing.
    const Json j = Json::parse(payload, nullptr, false);
    if (j.is_discarded()) return rejected("not JSON");
    if (!j.is_object()) return rejected("not a JSON object");
    // A missing key returns a shared static null, so absent and explicit null behave the same in
    // every check that follows.
    auto member = [&j](const char* key) -> const Json& {
        static const Json missing;  // null
        const auto it = j.find(key);
        return it == j.end() ? missing : *it;
    };

    CollectedReading out;
    out.receiver = std::string(host);
    meter::Reading& r = out.reading;
    if (!member("protocol").is_string()) return rejected("'protocol' must be a text");
    const auto protocol = meter::protocolFromName(member("protocol").get<std::string>());
    if (!protocol) return rejected("'protocol' is no protocol this server knows");
    r.protocol = *protocol;
    const auto ert = integerIn(member("ert_id"), 0, 0xFFFF'FFFFll);
    if (!ert) return rejected("'ert_id' must be an integer from 0 to 4294967295");
    r.ertId = *ert;
    // A null type leaves ertType at its default and marks it as unknown.
    if (member("msg_type").is_null()) {
        out.typeKnown = false;
    } else {
        const auto type = integerIn(member("msg_type"), 0, 255);
        if (!type) return rejected("'msg_type' must be an integer from 0 to 255, or null");
        r.ertType = *type;
    }
    // The protocol has to be known before this point: with 24 counter bits the top would be
    // 16777215.
    const std::int64_t counterTop = (std::int64_t{1} << meter::counterBits(r.protocol)) - 1;
    const auto consumption = integerIn(member("consumption"), 0, counterTop);
    if (!consumption)
        return rejected("'consumption' must be an integer from 0 to " + std::to_string(counterTop));
    r.consumption = *consumption;
    const auto id = integerIn(member("reading_id"), 1, INT64_MAX);
    if (!id) return rejected("'reading_id' must be a positive integer");
    out.remoteId = *id;

    if (!member("timestamp").is_string() || !member("utc_offset").is_string())
        return rejected("'timestamp' and 'utc_offset' must be texts");
    const auto& stamp = member("timestamp").get_ref<const std::string&>();
    // "2024-05-01T13:45:07.123456" is exactly 26 characters long, and anything longer is not
    // parsed.
    const auto clock = stamp.size() <= 26 ? meter::usage::parseTime(stamp) : std::nullopt;
    if (!clock) return rejected("'timestamp' is not a local time like 2024-05-01T13:45:07.123");
    const auto offset = parseOffset(member("utc_offset").get<std::string>());
    if (!offset) return rejected("'utc_offset' is not like +02:00");
    // The offset is subtracted from the local clock to get UTC: 13:45:07 at +02:00 becomes
    // 11:45:07 UTC.
    r.timestamp = util::TimePoint(std::chrono::microseconds(*clock - *offset * kMicrosPerSecond));
    // Accepted times run from kOldestSharedDays before now up to kFutureSlackSeconds after it,
    // with both ends included.
    if (r.timestamp > now + std::chrono::seconds(kFutureSlackSeconds))
        return rejected("the reading's time lies in the future");
    if (r.timestamp < now - std::chrono::hours(24 * kOldestSharedDays))
        return rejected("the reading is more than " + std::to_string(kOldestSharedDays) +
                        " days old");

    if (const Json& signal = member("signal_db"); !signal.is_null()) {
        // Integers count as numbers here, and get<double> converts them.
        if (!signal.is_number() || !std::isfinite(signal.get<double>()) ||
            std::abs(signal.get<double>()) > 200)
            return rejected("'signal_db' must be a number from -200 to 200, or null");
        out.signalDb = signal.get<double>();
    }
    if (const Json& generation = member("generation"); !generation.is_null()) {
        const auto g = integerIn(generation, 0, 0xFFFF'FFFFll);
        // A valid integer is still rejected unless the protocol is NetIDM.
        if (!g || r.protocol != meter::Protocol::netIdm)
            return rejected("'generation' must be an integer of a NetIDM reading, or null");
        r.generation = *g;
    }
    return out;
}

}  // namespace quillaby::mqtt
