/*
 * Builds the MQTT topic names and JSON payloads for meter state, cost, signal and alerts, and the
 * Home Assistant discovery configs that describe them. State topics sit under prefix/hostId, and
 * discovery topics sit under discoveryPrefix with the node id quillaby_<hostId>. Every discovery
 * config points its availability at status() with "online"/"offline". Each one also attaches a
 * device, either the meter's via writeMeterDevice or the server's own, so related sensors group
 * together. unique_id values are built from that node id, the meter id and a suffix, and they must
 * stay stable for the broker's entities to persist.
 */
#include "mqtt/messages.h"

#include <cstdio>
#include <ctime>

#include "util/json/json_writer.h"

namespace quillaby::mqtt {

std::string Topics::status() const {
    return prefix + "/" + hostId + "/status";
}
std::string Topics::state(std::int64_t ertId) const {
    // With prefix "p", hostId "h1" and meter 42 this is "p/h1/meter/42/state"; the alert, signal
    // and cost states are siblings of it.
    return prefix + "/" + hostId + "/meter/" + std::to_string(ertId) + "/state";
}
std::string Topics::config(std::int64_t ertId) const {
    // With discoveryPrefix "d" and hostId "h1", meter 42 gives "d/sensor/quillaby_h1/42/config";
    // the other configs add a suffix to the meter id.
    return discoveryPrefix + "/sensor/quillaby_" + hostId + "/" + std::to_string(ertId) + "/config";
}
std::string Topics::homeAssistantStatus() const {
    return discoveryPrefix + "/status";
}
std::string Topics::alertConfig(std::int64_t ertId, std::string_view kind) const {
    // The kind follows the meter id after an underscore, as it does in the alert's unique_id.
    return discoveryPrefix + "/binary_sensor/quillaby_" + hostId + "/" + std::to_string(ertId) +
           "_" + std::string(kind) + "/config";
}
std::string Topics::alertState(std::int64_t ertId, std::string_view kind) const {
    return prefix + "/" + hostId + "/meter/" + std::to_string(ertId) + "/" + std::string(kind);
}

std::string Topics::signalConfig(std::int64_t ertId) const {
    return discoveryPrefix + "/sensor/quillaby_" + hostId + "/" + std::to_string(ertId) +
           "_signal/config";
}
std::string Topics::signalState(std::int64_t ertId) const {
    return prefix + "/" + hostId + "/meter/" + std::to_string(ertId) + "/signal";
}
std::string Topics::serverAlertConfig(std::string_view kind) const {
    return discoveryPrefix + "/binary_sensor/quillaby_" + hostId + "/" + std::string(kind) +
           "/config";
}
std::string Topics::serverAlertState(std::string_view kind) const {
    return prefix + "/" + hostId + "/server/" + std::string(kind);
}

std::string Topics::costConfig(std::int64_t ertId) const {
    return discoveryPrefix + "/sensor/quillaby_" + hostId + "/" + std::to_string(ertId) +
           "_cost/config";
}
std::string Topics::costState(std::int64_t ertId) const {
    return prefix + "/" + hostId + "/meter/" + std::to_string(ertId) + "/cost";
}

std::string isoTimeWithOffset(util::TimePoint tp) {
    // The local UTC offset as ±HH:MM is appended to the local time text. An offset of -18000 s
    // gives "-05:00" and 19800 s gives "+05:30"; if localtime_r fails, the suffix is "+00:00".
    std::string text = util::localTimeText(tp);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(tp));
    std::tm local{};
    long offset = 0;
    if (localtime_r(&seconds, &local)) offset = local.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    const long hours = offset / 3600;
    // The seconds left beyond whole minutes are dropped.
    const long minutes = offset % 3600 / 60;
    text.push_back(sign);
    text.push_back(static_cast<char>('0' + hours / 10));
    text.push_back(static_cast<char>('0' + hours % 10));
    text.push_back(':');
    text.push_back(static_cast<char>('0' + minutes / 10));
    text.push_back(static_cast<char>('0' + minutes % 10));
    return text;
}

std::string stateJson(const Reading& reading, meter::MeterKind kind, std::string_view waterUnit) {
    const meter::Units units = meter::unitsOf(kind, waterUnit);
    util::JsonWriter w;
    w.beginObject();
    w.field("ert_id", reading.ertId);
    w.field("kind", meter::kindName(kind));
    w.field("protocol", meter::protocolName(reading.protocol));
    w.field("msg_type", reading.ertType);
    w.field("consumption", reading.consumption);
    // "value" is the counter in display units: consumption 12345 with divisor 100 gives 123.45.
    // The raw counter stays in "consumption".
    w.field("value", static_cast<double>(reading.consumption) / static_cast<double>(units.divisor));
    w.field("unit", units.unit);
    w.field("timestamp", isoTimeWithOffset(reading.timestamp));
    w.endObject();
    return w.take();
}

namespace {
// The meter's device in Home Assistant: its reading sensor and its alert sensors share it.
void writeMeterDevice(util::JsonWriter& w, const MeterInfo& meter, const std::string& serverId) {
    const std::string ert = std::to_string(meter.ertId);
    w.key("device").beginObject();
    // The identifier equals the reading sensor's unique_id. via_device names the server device,
    // whose identifier is serverId.
    w.key("identifiers").beginArray().value(serverId + "_" + ert).endArray();
    // An unnamed meter shows its default name.
    w.field("name", meter.name.empty() ? meter::defaultName(meter.ertId) : meter.name);
    // For example, the kind name plus " meter", then the protocol in parentheses when one is
    // known.
    w.field("model", std::string(meter::kindName(meter.kind)) + " meter" +
                         (meter.protocol.empty() ? "" : " (" + meter.protocol + ")"));
    w.field("via_device", serverId);
    w.endObject();
}
}  // namespace

std::string discoveryJson(const Topics& topics, const MeterInfo& meter,
                          std::string_view waterUnit) {
    const meter::Units units = meter::unitsOf(meter.kind, waterUnit);
    const std::string ert = std::to_string(meter.ertId);
    const std::string serverId = "quillaby_" + topics.hostId;
    const std::string stateTopic = topics.state(meter.ertId);
    // Any kind other than electric, gas or water is named "Consumption".
    const char* name = meter.kind == meter::MeterKind::electric ? "Energy"
                       : meter.kind == meter::MeterKind::gas    ? "Gas"
                       : meter.kind == meter::MeterKind::water  ? "Water"
                                                                : "Consumption";
    util::JsonWriter w;
    w.beginObject();
    w.field("name", name);
    w.field("unique_id", serverId + "_" + ert);
    w.field("state_topic", stateTopic);
    // The state shows the "value" field of stateJson, and the same topic supplies the other fields
    // as attributes.
    w.field("value_template", "{{ value_json.value }}");
    w.field("json_attributes_topic", stateTopic);
    w.field("availability_topic", topics.status());
    w.field("payload_available", "online");
    w.field("payload_not_available", "offline");
    w.field("state_class", "total_increasing");
    // The device class and unit are left out when the meter's units have none.
    if (units.deviceClass) w.field("device_class", *units.deviceClass);
    if (units.unit) w.field("unit_of_measurement", *units.unit);
    writeMeterDevice(w, meter, serverId);
    w.endObject();
    return w.take();
}

std::string alertDiscoveryJson(const Topics& topics, const MeterInfo& meter,
                               const AlertSensor& sensor) {
    const std::string ert = std::to_string(meter.ertId);
    const std::string serverId = "quillaby_" + topics.hostId;
    util::JsonWriter w;
    w.beginObject();
    w.field("name", sensor.name);
    // One unique entity per meter and alert kind.
    w.field("unique_id", serverId + "_" + ert + "_" + sensor.kind);
    w.field("state_topic", topics.alertState(meter.ertId, sensor.kind));
    w.field("payload_on", "ON");
    w.field("payload_off", "OFF");
    w.field("availability_topic", topics.status());
    w.field("payload_available", "online");
    w.field("payload_not_available", "offline");
    w.field("device_class", sensor.deviceClass);
    // The meter reading sensor's device, so the alerts sit beside it.
    writeMeterDevice(w, meter, serverId);
    w.endObject();
    return w.take();
}

std::string signalDiscoveryJson(const Topics& topics, const MeterInfo& meter) {
    const std::string serverId = "quillaby_" + topics.hostId;
    util::JsonWriter w;
    w.beginObject();
    w.field("name", "Signal");
    w.field("unique_id", serverId + "_" + std::to_string(meter.ertId) + "_signal");
    w.field("state_topic", topics.signalState(meter.ertId));
    w.field("availability_topic", topics.status());
    w.field("payload_available", "online");
    w.field("payload_not_available", "offline");
    w.field("device_class", "signal_strength");
    w.field("unit_of_measurement", "dB");
    w.field("state_class", "measurement");
    w.field("entity_category", "diagnostic");
    writeMeterDevice(w, meter, serverId);
    w.endObject();
    return w.take();
}

std::string costDiscoveryJson(const Topics& topics, const MeterInfo& meter,
                              const std::optional<std::string>& currency) {
    const std::string serverId = "quillaby_" + topics.hostId;
    const std::string stateTopic = topics.costState(meter.ertId);
    util::JsonWriter w;
    w.beginObject();
    w.field("name", "Cost");
    w.field("unique_id", serverId + "_" + std::to_string(meter.ertId) + "_cost");
    w.field("state_topic", stateTopic);
    // These templates read the "cost" and "last_reset" fields that costPayload writes, so the
    // names must stay in step.
    w.field("value_template", "{{ value_json.cost }}");
    w.field("json_attributes_topic", stateTopic);
    w.field("last_reset_value_template", "{{ value_json.last_reset }}");
    w.field("availability_topic", topics.status());
    w.field("payload_available", "online");
    w.field("payload_not_available", "offline");
    w.field("device_class", "monetary");
    w.field("state_class", "total");
    // Without a currency the sensor has no unit.
    if (currency) w.field("unit_of_measurement", *currency);
    writeMeterDevice(w, meter, serverId);
    w.endObject();
    return w.take();
}

std::string costPayload(double cost, const std::optional<std::string>& currency,
                        std::string_view cycleStart, util::TimePoint lastReset) {
    util::JsonWriter w;
    w.beginObject();
    w.field("cost", cost);
    w.field("currency", currency);
    w.field("cycle_start", cycleStart);
    // Gives the instant the cost restarted counting, with its UTC offset, for
    // last_reset_value_template.
    w.field("last_reset", isoTimeWithOffset(lastReset));
    w.endObject();
    return w.take();
}

std::string serverAlertDiscoveryJson(const Topics& topics, const AlertSensor& sensor) {
    const std::string serverId = "quillaby_" + topics.hostId;
    util::JsonWriter w;
    w.beginObject();
    w.field("name", sensor.name);
    w.field("unique_id", serverId + "_" + sensor.kind);
    w.field("state_topic", topics.serverAlertState(sensor.kind));
    w.field("payload_on", "ON");
    w.field("payload_off", "OFF");
    w.field("availability_topic", topics.status());
    w.field("payload_available", "online");
    w.field("payload_not_available", "offline");
    w.field("device_class", sensor.deviceClass);
    w.field("entity_category", "diagnostic");
    w.key("device").beginObject();
    // This identifier is the via_device of every meter device.
    w.key("identifiers").beginArray().value(serverId).endArray();
    w.field("name", "Quillaby " + topics.hostId);
    w.field("model", "Quillaby headless server");
    w.endObject();
    w.endObject();
    return w.take();
}

std::string signalPayload(float db) {
    char text[32];
    // One decimal place: -12.34 gives "-12.3".
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(db));
    return text;
}

}  // namespace quillaby::mqtt
