#include "server/status.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

namespace quillaby::server {
namespace {

using Json = nlohmann::ordered_json;

Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// A label value of the exposition format: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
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
    void raw(const std::string& line) { _text += line + '\n'; }
    std::string take() { return std::move(_text); }

  private:
    void series(std::string_view name, std::string_view state, bool present) {
        _text += std::string(name) + "{state=\"" + labelValue(state) + "\"} " +
                 (present ? "1" : "0") + '\n';
    }
    std::string _text;
};

}  // namespace

std::int64_t uptimeSeconds(const ServerStatus& status, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - status.started).count();
}

std::string statusJson(const ServerStatus& s, std::chrono::steady_clock::time_point now) {
    const Json json{
        {"version", s.version},
        {"uptime_s", uptimeSeconds(s, now)},
        {"radio", Json{{"state", s.radio.state}, {"error", textOrNull(s.radio.error)}}},
        {"readings", Json{{"decoded", s.readings.decoded},
                          {"stored", s.readings.stored},
                          {"pending", s.readings.pending},
                          {"dropped", s.readings.dropped}}},
        {"meters", Json{{"registered", s.meters.registered},
                        {"limit", s.meters.limit},
                        {"pruned", s.meters.pruned}}},
        {"storage", Json{{"last_error", textOrNull(s.storage.lastError)}}},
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
        {"alerts",
         Json{{"active", s.alerts.leak + s.alerts.silent + s.alerts.highUsage + s.alerts.radio},
              {"leak", s.alerts.leak},
              {"silent", s.alerts.silent},
              {"high_usage", s.alerts.highUsage},
              {"radio", s.alerts.radio},
              {"webhook", Json{{"delivered", s.alerts.webhookDelivered},
                               {"failed", s.alerts.webhookFailed},
                               {"dropped", s.alerts.webhookDropped}}}}},
    };
    // Error texts come from SQLite, libusb and web services: bad bytes must not fail the page.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string metricsText(const ServerStatus& s, std::chrono::steady_clock::time_point now) {
    Exposition out;
    out.header("quillaby_build_info", "gauge", "The running version; always 1.");
    out.raw("quillaby_build_info{version=\"" + labelValue(s.version) + "\"} 1");
    out.metric("quillaby_uptime_seconds", "gauge", "Seconds since the server started.",
               static_cast<std::uint64_t>(uptimeSeconds(s, now)));
    out.state("quillaby_radio_state", "State of the radio.", s.radio.state,
              {"starting", "streaming", "failed"});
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
    out.metric("quillaby_storage_failing", "gauge",
               "1 while the last attempt to store readings failed, else 0.",
               s.storage.lastError ? 1 : 0);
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
    out.state("quillaby_weather_state", "State of the weather updates.", s.weather.state, {});
    out.state("quillaby_tunnel_state", "State of the remote tunnel.", s.tunnel.state, {});
    out.state("quillaby_mqtt_state", "State of the MQTT publisher.", s.mqtt.state, {});
    out.metric("quillaby_mqtt_readings_dropped_total", "counter",
               "Readings dropped unpublished because the queue for the MQTT broker was full.",
               s.mqtt.dropped);
    if (const auto& shared = s.mqtt.shared) {
        out.metric("quillaby_mqtt_shared_total", "counter",
                   "Readings of this server the broker acknowledged for the other receivers.",
                   shared->sent);
        out.metric("quillaby_mqtt_shared_pending", "gauge",
                   "Readings of this server stored and still to be shared.", shared->pending);
        out.metric("quillaby_mqtt_shared_last_acked_id", "gauge",
                   "Row id of the last reading shared, with every one before it.",
                   static_cast<std::uint64_t>(shared->lastAckedId));
    }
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
    out.header("quillaby_alerts_active", "gauge", "Alerts standing now, by kind.");
    for (const auto& [kind, count] : {std::pair<const char*, std::uint64_t>{"leak", s.alerts.leak},
                                      {"silent", s.alerts.silent},
                                      {"high_usage", s.alerts.highUsage},
                                      {"radio", s.alerts.radio}}) {
        out.raw("quillaby_alerts_active{kind=\"" + std::string(kind) + "\"} " +
                std::to_string(count));
    }
    out.metric("quillaby_alert_webhook_delivered_total", "counter",
               "Alert changes the webhook took since start.", s.alerts.webhookDelivered);
    out.metric("quillaby_alert_webhook_failed_total", "counter",
               "Alert changes given up after the webhook's retries, or refused by it.",
               s.alerts.webhookFailed);
    out.metric("quillaby_alert_webhook_dropped_total", "counter",
               "Alert changes pushed out of the webhook's full queue unsent.",
               s.alerts.webhookDropped);
    return out.take();
}

}  // namespace quillaby::server
