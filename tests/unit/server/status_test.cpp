// The status page and the metrics text render the same figures; the metrics text is valid
// exposition format whatever the texts inside it.
#include "server/status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exposition.h"

namespace quillaby::server {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

ServerStatus sample() {
    ServerStatus s;
    s.version = "9\"\\x\ny";  // every character that needs escaping in a label value
    s.radio = {"failed", "No RTL-SDR dongle found"};
    s.readings = {.decoded = 12, .stored = 9, .pending = 3, .dropped = 1};
    s.meters = {.registered = 120, .limit = 5000, .pruned = 6};
    s.storage.lastError = "database or disk is full";
    s.api = {.openConnections = 7, .evictedConnections = 5};
    s.decoder = {.backlog = 4, .sampleBlocksDropped = 2};
    s.weather = {"ok", "2024-05-01T12:00:00.000", std::nullopt};
    s.tunnel = {"connecting", std::nullopt, "connection refused"};
    s.mqtt = {"disconnected", 6,
              ServerStatus::Mqtt::Shared{.sent = 40, .pending = 7, .lastAckedId = 1234},
              ServerStatus::Mqtt::Collected{
                  .received = 90, .stored = 60, .duplicates = 28, .rejected = 2}};
    s.alerts = {.leak = 1,
                .silent = 3,
                .highUsage = 0,
                .radio = 0,
                .webhookDelivered = 6,
                .webhookFailed = 2,
                .webhookDropped = 1};
    return s;
}

TEST(ServerStatus, JsonHasEveryMemberInOrder) {
    const ServerStatus s = sample();
    const Json json = Json::parse(statusJson(s, s.started + 75s));
    EXPECT_EQ(
        json.dump(),
        R"({"version":"9\"\\x\ny","uptime_s":75,)"
        R"("radio":{"state":"failed","error":"No RTL-SDR dongle found"},)"
        R"("readings":{"decoded":12,"stored":9,"pending":3,"dropped":1},)"
        R"("meters":{"registered":120,"limit":5000,"pruned":6},)"
        R"("storage":{"last_error":"database or disk is full"},)"
        R"("api":{"open_connections":7,"evicted_connections":5},)"
        R"("decoder":{"backlog":4,"sample_blocks_dropped":2},)"
        R"("weather":{"state":"ok","last_success":"2024-05-01T12:00:00.000","last_error":null},)"
        R"("tunnel":{"state":"connecting","public_url":null,"last_error":"connection refused"},)"
        R"("mqtt":{"state":"disconnected","dropped":6,)"
        R"("shared":{"sent":40,"pending":7,"last_acked_id":1234},)"
        R"("collected":{"received":90,"stored":60,"duplicates":28,"rejected":2}},)"
        R"("alerts":{"active":4,"leak":1,"silent":3,"high_usage":0,"radio":0,)"
        R"("webhook":{"delivered":6,"failed":2,"dropped":1}}})");
}

TEST(ServerStatus, MetricsCarryTheSameFiguresInValidExpositionFormat) {
    const ServerStatus s = sample();
    const auto metrics = testing::parseExposition(metricsText(s, s.started + 75s));
    struct Case {
        const char* series;
        const char* type;
        double value;
    };
    for (const Case c : {
             Case{"quillaby_readings_decoded_total", "counter", 12},
             Case{"quillaby_readings_stored_total", "counter", 9},
             Case{"quillaby_readings_dropped_total", "counter", 1},
             Case{"quillaby_readings_pending", "gauge", 3},
             Case{"quillaby_uptime_seconds", "gauge", 75},
             Case{"quillaby_storage_failing", "gauge", 1},
             Case{"quillaby_meters_registered", "gauge", 120},
             Case{"quillaby_meters_pruned_total", "counter", 6},
             Case{"quillaby_api_connections", "gauge", 7},
             Case{"quillaby_api_connections_evicted_total", "counter", 5},
             Case{"quillaby_decoder_backlog_blocks", "gauge", 4},
             Case{"quillaby_sample_blocks_dropped_total", "counter", 2},
             Case{"quillaby_radio_state{state=\"failed\"}", "gauge", 1},
             Case{"quillaby_radio_state{state=\"streaming\"}", "gauge", 0},
             Case{"quillaby_tunnel_state{state=\"connecting\"}", "gauge", 1},
             Case{"quillaby_alerts_active{kind=\"leak\"}", "gauge", 1},
             Case{"quillaby_alerts_active{kind=\"silent\"}", "gauge", 3},
             Case{"quillaby_alerts_active{kind=\"high_usage\"}", "gauge", 0},
             Case{"quillaby_alert_webhook_delivered_total", "counter", 6},
             Case{"quillaby_alert_webhook_failed_total", "counter", 2},
             Case{"quillaby_alert_webhook_dropped_total", "counter", 1},
             Case{"quillaby_mqtt_readings_dropped_total", "counter", 6},
             Case{"quillaby_mqtt_shared_total", "counter", 40},
             Case{"quillaby_mqtt_shared_pending", "gauge", 7},
             Case{"quillaby_mqtt_shared_last_acked_id", "gauge", 1234},
             Case{"quillaby_mqtt_collected_received_total", "counter", 90},
             Case{"quillaby_mqtt_collected_stored_total", "counter", 60},
             Case{"quillaby_mqtt_collected_duplicates_total", "counter", 28},
             Case{"quillaby_mqtt_collected_rejected_total", "counter", 2},
             Case{"quillaby_build_info{version=\"9\\\"\\\\x\\ny\"}", "gauge", 1},
         }) {
        SCOPED_TRACE(c.series);
        EXPECT_EQ(metrics.at(c.series), c.value);
        const std::string family = std::string(c.series).substr(0, std::string(c.series).find('{'));
        EXPECT_EQ(metrics.types.at(family), c.type);
        EXPECT_FALSE(metrics.help.at(family).empty());
    }
    for (const auto& [family, type] : metrics.types) EXPECT_EQ(family.rfind("quillaby_", 0), 0u);
}

TEST(ServerStatus, SharingAndCollectingOffAreNull) {
    ServerStatus s = sample();
    s.mqtt.shared.reset();
    s.mqtt.collected.reset();
    const Json json = Json::parse(statusJson(s));
    EXPECT_TRUE(json["mqtt"]["shared"].is_null());
    EXPECT_TRUE(json["mqtt"]["collected"].is_null());
    EXPECT_EQ(metricsText(s).find("quillaby_mqtt_shared"), std::string::npos);
}

}  // namespace
}  // namespace quillaby::server
