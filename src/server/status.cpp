/*
 * Renders one ServerStatus snapshot in two forms. statusJson builds an insertion-ordered JSON
 * object with one group per member of the struct and serializes it compactly. metricsText writes
 * the same figures in the text exposition format through Exposition, which appends # HELP and #
 * TYPE headers and sample lines to a single string that take() hands back at the end. Each call
 * starts from the snapshot and `now` it is given, and no state is kept between calls.
 */
#include "server/status.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "util/json/json_real.h"
#include "util/time.h"

namespace quillaby::server {
namespace {

using Json = nlohmann::ordered_json;

// An absent text becomes JSON null rather than "", so a client can tell "none" apart from an empty
// text.
Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// A figure in dB to a tenth, or null.
Json decibels(const std::optional<float>& db) {
    // The value is widened to double, scaled, rounded half away from zero and scaled back. For
    // example, 12.34 becomes 123.4, then 123, then 12.3, and -0.05 becomes -0.5, then -1, then
    // -0.1.
    return db ? Json(std::round(static_cast<double>(*db) * 10.0) / 10.0) : Json(nullptr);
}

// Produces one object per household meter, in the order of the vector. A meter not heard yet has
// null for both figures.
Json meterSignals(const std::vector<ServerStatus::MeterSignal>& meters) {
    Json list = Json::array();
    for (const auto& m : meters) {
        list.push_back(Json{{"ert_id", m.ertId},
                            {"name", m.name},
                            {"signal_db", decibels(m.lastDb)},
                            {"signal_median_db", decibels(m.medianDb)}});
    }
    return list;
}

// A label value of the exposition format: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
    // The reserve covers the unescaped length only, so each escape lengthens the output by one
    // character. For example, the five characters a"b\c become a\"b\\c.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Unix seconds of a local time text.
std::optional<std::int64_t> localTextSeconds(const std::string& text) {
    // The fields start at zero and all six must parse, or the result is nullopt. Text after the
    // seconds, such as a fraction or an offset, is ignored. util::fromLocal reads the fields as a
    // local time before the count of seconds since the epoch is taken.
    util::LocalTime t{};
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &t.year, &t.month, &t.day, &t.hour,
                    &t.minute, &t.second) != 6)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(util::fromLocal(t).time_since_epoch())
        .count();
}

// Accumulates one exposition text. A family's header must be written before its samples, and
// take() moves the text out, so each builder gives one result.
class Exposition {
  public:
    void metric(std::string_view name, std::string_view type, std::string_view help,
                std::uint64_t value) {
        header(name, type, help);
        _text += std::string(name) + ' ' + std::to_string(value) + '\n';
    }
    // One series per possible state, 1 for the present one: a state set, as monitoring
    // systems expect it.
    void state(std::string_view name, std::string_view help, std::string_view present,
               std::initializer_list<std::string_view> states) {
        // Example: present "failed" with states {"starting", "streaming", "failed"} gives three
        // series with values 0, 0 and 1. Present "stopping" gives all three at 0 plus a fourth
        // series, state="stopping", at 1. An empty list gives only the present state, at 1.
        header(name, "gauge", help);
        bool listed = false;
        for (std::string_view s : states) {
            listed = listed || s == present;
            series(name, s, s == present);
        }
        if (!listed) series(name, present, true);
    }
    void header(std::string_view name, std::string_view type, std::string_view help) {
        _text += "# HELP " + std::string(name) + ' ' + std::string(help) + '\n';
        _text += "# TYPE " + std::string(name) + ' ' + std::string(type) + '\n';
    }
    // The line is appended exactly as given, so any label values in it must already have been
    // passed through labelValue by the caller.
    void raw(const std::string& line) { _text += line + '\n'; }
    template <typename T>
    void gauge(std::string_view name, std::string_view help, const std::optional<T>& value) {
        // The header is written even when the value is absent, so the family is declared but has
        // no sample line.
        header(name, "gauge", help);
        if (!value) return;
        // Floating-point values are written by appendJsonReal and integers by std::to_string.
        if constexpr (std::is_floating_point_v<T>) {
            std::string text;
            appendJsonReal(text, *value);
            _text += std::string(name) + ' ' + text + '\n';
        } else {
            _text += std::string(name) + ' ' + std::to_string(*value) + '\n';
        }
    }
    std::string take() { return std::move(_text); }

  private:
    // Writes one line of the form name{state="..."} 1 or 0, with the state escaped as a label
    // value.
    void series(std::string_view name, std::string_view state, bool present) {
        _text += std::string(name) + "{state=\"" + labelValue(state) + "\"} " +
                 (present ? "1" : "0") + '\n';
    }
    std::string _text;
};

// Used for the optional numbers of the storage group, where an absent figure means unknown.
template <typename T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// retention stays null until the days have been read at least once (retentionKnown). Inside it, a
// null day count means the readings are kept for ever, not that the count is unknown.
Json storageJson(const ServerStatus::Storage& s) {
    Json retention = nullptr;
    if (s.retentionKnown)
        retention = Json{{"neighbours_days", orNull(s.neighboursDays)},
                         {"household_days", orNull(s.householdDays)}};
    return Json{{"last_error", textOrNull(s.lastError)},
                {"db_bytes", orNull(s.dbBytes)},
                {"free_bytes", orNull(s.freeBytes)},
                {"readings", orNull(s.readings)},
                {"oldest_reading", textOrNull(s.oldestReading)},
                {"growth_bytes_per_day", orNull(s.growthBytesPerDay)},
                {"days_until_full", orNull(s.daysUntilFull)},
                {"retention", std::move(retention)}};
}

Json alertsJson(const ServerStatus::Alerts& a) {
    // active is the sum of the standing counts over every kind.
    std::uint64_t active = 0;
    for (std::uint64_t count : a.standing) active += count;
    Json json{{"active", active}};
    // Adds one key per entry of kAlertKinds, named after the kind. The kind's enum value is used
    // as the index into standing.
    for (const alerts::AlertKindInfo& kind : alerts::kAlertKinds)
        json[std::string(kind.name)] = a.standing[static_cast<std::size_t>(kind.kind)];
    json["webhook"] = Json{{"delivered", a.webhookDelivered},
                           {"failed", a.webhookFailed},
                           {"dropped", a.webhookDropped}};
    return json;
}

}  // namespace

// Uses steady_clock, so changes to the wall clock do not move the uptime. A `now` earlier than
// `started` gives a negative count.
std::int64_t uptimeSeconds(const ServerStatus& status, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - status.started).count();
}

// The snapshot is serialized with indent -1 (a single line with no added whitespace) and
// ensure_ascii false, so UTF-8 text is written as it is. backup.last_bytes uses Json(), which is
// also null.
std::string statusJson(const ServerStatus& s, std::chrono::steady_clock::time_point now) {
    const Json json{
        {"version", s.version},
        {"uptime_s", uptimeSeconds(s, now)},
        {"radio", Json{{"state", s.radio.state},
                       {"error", textOrNull(s.radio.error)},
                       {"tuner", textOrNull(s.radio.tuner)},
                       {"meters", meterSignals(s.radio.meters)}}},
        {"readings", Json{{"decoded", s.readings.decoded},
                          {"stored", s.readings.stored},
                          {"pending", s.readings.pending},
                          {"dropped", s.readings.dropped}}},
        {"meters", Json{{"registered", s.meters.registered},
                        {"limit", s.meters.limit},
                        {"pruned", s.meters.pruned}}},
        {"storage", storageJson(s.storage)},
        {"api", Json{{"open_connections", s.api.openConnections},
                     {"evicted_connections", s.api.evictedConnections}}},
        {"decoder", Json{{"backlog", s.decoder.backlog},
                         {"sample_blocks_dropped", s.decoder.sampleBlocksDropped}}},
        {"weather", Json{{"state", s.weather.state},
                         {"last_success", textOrNull(s.weather.lastSuccess)},
                         {"last_error", textOrNull(s.weather.lastError)}}},
        {"tunnel", Json{{"state", s.tunnel.state},
                        {"public_url", textOrNull(s.tunnel.publicUrl)},
                        {"last_error", textOrNull(s.tunnel.lastError)}}},
        {"mqtt",
         Json{{"state", s.mqtt.state},
              {"dropped", s.mqtt.dropped},
              {"shared", s.mqtt.shared ? Json{{"sent", s.mqtt.shared->sent},
                                              {"pending", s.mqtt.shared->pending},
                                              {"last_acked_id", s.mqtt.shared->lastAckedId}}
                                       : Json(nullptr)},
              {"collected", s.mqtt.collected ? Json{{"received", s.mqtt.collected->received},
                                                    {"stored", s.mqtt.collected->stored},
                                                    {"duplicates", s.mqtt.collected->duplicates},
                                                    {"rejected", s.mqtt.collected->rejected}}
                                             : Json(nullptr)}}},
        {"backup", Json{{"dir", textOrNull(s.backup.dir)},
                        {"last", textOrNull(s.backup.last)},
                        {"last_bytes", s.backup.lastBytes ? Json(*s.backup.lastBytes) : Json()},
                        {"last_error", textOrNull(s.backup.lastError)}}},
        {"alerts", alertsJson(s.alerts)},
    };
    // Error texts come from SQLite, libusb and web services: bad bytes must not fail the page.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The families are written in a fixed order. Families whose figure is optional keep their header
// and lose only the sample, except the MQTT sharing and collecting families, which are left out
// entirely when that feature is absent.
std::string metricsText(const ServerStatus& s, std::chrono::steady_clock::time_point now) {
    Exposition out;
    out.header("quillaby_build_info", "gauge", "The running version; always 1.");
    // The version is carried as an escaped label value, so any version text yields a valid line.
    out.raw("quillaby_build_info{version=\"" + labelValue(s.version) + "\"} 1");
    out.metric("quillaby_uptime_seconds", "gauge", "Seconds since the server started.",
               static_cast<std::uint64_t>(uptimeSeconds(s, now)));
    // Any state outside these three still gets a series at 1, appended after the three zero lines.
    out.state("quillaby_radio_state", "State of the radio.", s.radio.state,
              {"starting", "streaming", "failed"});
    out.header("quillaby_radio_tuner", "gauge", "The tuner found on the dongle; always 1.");
    // The header is always written, and the tuner sample only once a tuner is known.
    if (s.radio.tuner)
        out.raw("quillaby_radio_tuner{tuner=\"" + labelValue(*s.radio.tuner) + "\"} 1");
    out.header("quillaby_meter_signal_db", "gauge",
               "How strongly a household meter is heard: the median of its last packets, in dB "
               "above the noise floor.");
    // Only meters that have a median are exported, labelled by their numeric ert_id alone, which
    // needs no escaping. The name is not exported.
    for (const auto& m : s.radio.meters) {
        if (!m.medianDb) continue;
        char value[32];
        // Formatted to one decimal place, so a median of 7.26 is written as 7.3.
        std::snprintf(value, sizeof value, "%.1f", static_cast<double>(*m.medianDb));
        out.raw("quillaby_meter_signal_db{ert_id=\"" + std::to_string(m.ertId) + "\"} " + value);
    }
    out.metric("quillaby_readings_decoded_total", "counter", "Readings decoded since start.",
               s.readings.decoded);
    out.metric("quillaby_readings_stored_total", "counter",
               "Readings stored in the database since start.", s.readings.stored);
    out.metric("quillaby_readings_dropped_total", "counter",
               "Readings dropped unstored because the queue of pending readings was full.",
               s.readings.dropped);
    out.metric("quillaby_readings_pending", "gauge", "Readings waiting in memory to be stored.",
               s.readings.pending);
    out.metric("quillaby_meters_registered", "gauge", "Meters registered in the database.",
               s.meters.registered);
    out.metric("quillaby_meters_pruned_total", "counter",
               "Meters heard longest ago removed to keep the number of meters bounded.",
               s.meters.pruned);
    // The value is 1 or 0, depending only on whether a last storage error is present.
    out.metric("quillaby_storage_failing", "gauge",
               "1 while the last attempt to store readings failed, else 0.",
               s.storage.lastError ? 1 : 0);
    // A figure not known yet (or a retention of for ever) has no sample, as the format
    // expects of a value that does not exist.
    out.gauge("quillaby_storage_database_bytes",
              "Bytes of the database file and its write-ahead log.", s.storage.dbBytes);
    out.gauge("quillaby_storage_free_bytes",
              "Bytes free on the file system that holds the database.", s.storage.freeBytes);
    out.gauge("quillaby_storage_readings", "Readings kept in the database.", s.storage.readings);
    std::optional<std::int64_t> oldest;
    // The local time text is turned into Unix seconds. Text that does not parse leaves oldest
    // empty, so the family has no sample.
    if (s.storage.oldestReading) oldest = localTextSeconds(*s.storage.oldestReading);
    out.gauge("quillaby_storage_oldest_reading_timestamp_seconds",
              "Unix time of the oldest reading kept.", oldest);
    out.gauge("quillaby_storage_growth_bytes_per_day",
              "Bytes per day by which the data grew over the last days.",
              s.storage.growthBytesPerDay);
    out.gauge("quillaby_storage_days_until_full",
              "Days until the disk is full at that growth; no sample while it does not grow.",
              s.storage.daysUntilFull);
    out.header("quillaby_retention_days", "gauge",
               "Days the readings are kept, by whose meters; no sample: kept for ever.");
    // Both label values are fixed literals. A sample appears only once retention has been read and
    // that group has a finite number of days.
    for (const auto& [meters, days] : {std::pair<const char*, std::optional<std::int64_t>>{
                                           "neighbours", s.storage.neighboursDays},
                                       {"household", s.storage.householdDays}}) {
        if (s.storage.retentionKnown && days)
            out.raw("quillaby_retention_days{meters=\"" + std::string(meters) + "\"} " +
                    std::to_string(*days));
    }
    out.metric("quillaby_api_connections", "gauge", "Client connections open now.",
               s.api.openConnections);
    out.metric("quillaby_api_connections_evicted_total", "counter",
               "Client connections closed to make room for a newcomer or an answer.",
               s.api.evictedConnections);
    out.metric("quillaby_decoder_backlog_blocks", "gauge", "Sample blocks waiting for the decoder.",
               s.decoder.backlog);
    out.metric("quillaby_sample_blocks_dropped_total", "counter",
               "Sample blocks dropped because the decoder fell behind.",
               s.decoder.sampleBlocksDropped);
    // These states have no fixed list, so each gives a single series for its present state, at 1.
    out.state("quillaby_weather_state", "State of the weather updates.", s.weather.state, {});
    out.state("quillaby_tunnel_state", "State of the remote tunnel.", s.tunnel.state, {});
    out.state("quillaby_mqtt_state", "State of the MQTT publisher.", s.mqtt.state, {});
    out.metric("quillaby_mqtt_readings_dropped_total", "counter",
               "Readings dropped unpublished because the queue for the MQTT broker was full.",
               s.mqtt.dropped);
    // The three sharing families, headers included, are written only while the sharing stats are
    // present.
    if (const auto& shared = s.mqtt.shared) {
        out.metric("quillaby_mqtt_shared_total", "counter",
                   "Readings of this server the broker acknowledged for the other receivers.",
                   shared->sent);
        out.metric("quillaby_mqtt_shared_pending", "gauge",
                   "Readings of this server stored and still to be shared.", shared->pending);
        // The signed row id is cast to uint64 for metric().
        out.metric("quillaby_mqtt_shared_last_acked_id", "gauge",
                   "Row id of the last reading shared, with every one before it.",
                   static_cast<std::uint64_t>(shared->lastAckedId));
    }
    // The collector families, headers included, are written only while collecting.
    if (const auto& collected = s.mqtt.collected) {
        out.metric("quillaby_mqtt_collected_received_total", "counter",
                   "Readings of other receivers taken in from the broker.", collected->received);
        out.metric("quillaby_mqtt_collected_stored_total", "counter",
                   "Readings of other receivers stored.", collected->stored);
        out.metric("quillaby_mqtt_collected_duplicates_total", "counter",
                   "Copies of a transmission already stored (another receiver heard it too).",
                   collected->duplicates);
        out.metric("quillaby_mqtt_collected_rejected_total", "counter",
                   "Messages on the receivers' topics dropped as malformed or implausible.",
                   collected->rejected);
    }
    // An absent size is written as 0, so this family always has a sample.
    out.metric("quillaby_backup_last_bytes", "gauge",
               "Size of the last backup written, in bytes (0 before the first).",
               s.backup.lastBytes.value_or(0));
    out.metric("quillaby_backup_failing", "gauge",
               "1 while the last attempt to write a backup failed, else 0.",
               s.backup.lastError ? 1 : 0);
    out.header("quillaby_alerts_active", "gauge", "Alerts standing now, by kind.");
    // Writes one sample per kind, zero counts included. Kind names are inserted without escaping.
    for (const alerts::AlertKindInfo& kind : alerts::kAlertKinds) {
        out.raw("quillaby_alerts_active{kind=\"" + std::string(kind.name) + "\"} " +
                std::to_string(s.alerts.standing[static_cast<std::size_t>(kind.kind)]));
    }
    out.metric("quillaby_alert_webhook_delivered_total", "counter",
               "Alert changes the webhook took since start.", s.alerts.webhookDelivered);
    out.metric("quillaby_alert_webhook_failed_total", "counter",
               "Alert changes given up after the webhook's retries, or refused by it.",
               s.alerts.webhookFailed);
    out.metric("quillaby_alert_webhook_dropped_total", "counter",
               "Alert changes pushed out of the webhook's full queue unsent.",
               s.alerts.webhookDropped);
    // Moves the accumulated text out of the builder.
    return out.take();
}

}  // namespace quillaby::server
