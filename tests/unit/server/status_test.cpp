// The status page and the metrics text render the same figures; the metrics text is valid
// exposition format whatever the texts inside it.
#include "server/status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exposition.h"
#include "util/time.h"

namespace quillaby::server {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Every member is filled except a few optional ones: Garden's signal levels, the weather's last
// error, the tunnel's public URL and the household retention. One status therefore shows both
// present and null renderings.
ServerStatus sample() {
    ServerStatus s;
    // Both outputs escape it alike: the quote and the backslash each gain a backslash, and the
    // newline becomes \n. As text that reads 9\"\\x\ny, which the build_info label expects.
    s.version = "9\"\\x\ny";  // every character that needs escaping in a label value
    s.radio.state = "failed";
    s.radio.error = "Tuner: R828D found";
    s.radio.tuner = "R828D";
    // Garden's empty signals render as null. The metrics case checks only 50000000, and its value
    // is the second field, 22.5, not 21.5.
    s.radio.meters = {{50000000, "House", 21.5f, 22.5f}, {1234, "Garden", {}, {}}};
    s.readings = {.decoded = 12, .stored = 9, .pending = 3, .dropped = 1};
    s.meters = {.registered = 120, .limit = 5000, .pruned = 6};
    // A storage error is what sets quillaby_storage_failing to 1.
    s.storage.lastError = "database or disk is full";
    s.storage.dbBytes = 123'456'789;
    s.storage.freeBytes = 9'876'543'210;
    s.storage.readings = 1'500'000;
    s.storage.oldestReading = "2024-04-01T00:00:00.000";
    s.storage.growthBytesPerDay = 2'500'000;
    s.storage.daysUntilFull = 3950;
    s.storage.neighboursDays = 30;
    // Retention is known, but only the neighbours' days are set, so household_days renders as
    // null.
    s.storage.retentionKnown = true;
    s.api = {.openConnections = 7, .evictedConnections = 5};
    s.decoder = {.backlog = 4, .sampleBlocksDropped = 2};
    s.weather = {"ok", "2024-05-01T12:00:00.000", std::nullopt};
    s.tunnel = {"connecting", std::nullopt, "connection refused"};
    s.mqtt = {"disconnected", 6,
              ServerStatus::Mqtt::Shared{.sent = 40, .pending = 7, .lastAckedId = 1234},
              ServerStatus::Mqtt::Collected{
                  .received = 90, .stored = 60, .duplicates = 28, .rejected = 2}};
    // A backup error is what sets quillaby_backup_failing to 1.
    s.backup = {"/media/usb", "2024-05-01T03:30:02.000", 2400000, "no room left on the disk"};
    // The page's alerts.active is the sum of the standing counts: 1+3+0+0+1 = 5.
    s.alerts = {.standing = {1, 3, 0, 0, 1},  // leak, silent, high_usage, radio, storage
                .webhookDelivered = 6,
                .webhookFailed = 2,
                .webhookDropped = 1};
    return s;
}

TEST(ServerStatus, JsonHasEveryMemberInOrder) {
    const ServerStatus s = sample();
    // Passing started + 75s as the current time gives uptime_s 75. Dumping an ordered_json keeps
    // keys in the order they were parsed, so one string compare checks both the values and the
    // member order.
    const Json json = Json::parse(statusJson(s, s.started + 75s));
    EXPECT_EQ(
        json.dump(),
        R"({"version":"9\"\\x\ny","uptime_s":75,)"
        R"("radio":{"state":"failed","error":"Tuner: R828D found","tuner":"R828D",)"
        R"("meters":[{"ert_id":50000000,"name":"House","signal_db":21.5,"signal_median_db":22.5},)"
        R"({"ert_id":1234,"name":"Garden","signal_db":null,"signal_median_db":null}]},)"
        R"("readings":{"decoded":12,"stored":9,"pending":3,"dropped":1},)"
        R"("meters":{"registered":120,"limit":5000,"pruned":6},)"
        R"("storage":{"last_error":"database or disk is full","db_bytes":123456789,)"
        R"("free_bytes":9876543210,"readings":1500000,"oldest_reading":"2024-04-01T00:00:00.000",)"
        R"("growth_bytes_per_day":2500000,"days_until_full":3950,)"
        R"("retention":{"neighbours_days":30,"household_days":null}},)"
        R"("api":{"open_connections":7,"evicted_connections":5},)"
        R"("decoder":{"backlog":4,"sample_blocks_dropped":2},)"
        R"("weather":{"state":"ok","last_success":"2024-05-01T12:00:00.000","last_error":null},)"
        R"("tunnel":{"state":"connecting","public_url":null,"last_error":"connection refused"},)"
        R"("mqtt":{"state":"disconnected","dropped":6,)"
        R"("shared":{"sent":40,"pending":7,"last_acked_id":1234},)"
        R"("collected":{"received":90,"stored":60,"duplicates":28,"rejected":2}},)"
        R"("backup":{"dir":"/media/usb","last":"2024-05-01T03:30:02.000","last_bytes":2400000,)"
        R"("last_error":"no room left on the disk"},)"
        R"("alerts":{"active":5,"leak":1,"silent":3,"high_usage":0,"radio":0,"storage":1,)"
        R"("webhook":{"delivered":6,"failed":2,"dropped":1}}})");
}

TEST(ServerStatus, MetricsCarryTheSameFiguresInValidExpositionFormat) {
    const ServerStatus s = sample();
    // Samples are looked up by full series name, labels included. Types and help texts are looked
    // up by family name.
    const auto metrics = testing::parseExposition(metricsText(s, s.started + 75s));
    struct Case {
        const char* series;
        const char* type;
        double value;
    };
    // A radio_state series exists for each state: 1 for the current one, 0 for another, as
    // streaming shows.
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
             Case{"quillaby_radio_tuner{tuner=\"R828D\"}", "gauge", 1},
             Case{"quillaby_meter_signal_db{ert_id=\"50000000\"}", "gauge", 22.5},
             Case{"quillaby_tunnel_state{state=\"connecting\"}", "gauge", 1},
             Case{"quillaby_alerts_active{kind=\"leak\"}", "gauge", 1},
             Case{"quillaby_alerts_active{kind=\"silent\"}", "gauge", 3},
             Case{"quillaby_alerts_active{kind=\"high_usage\"}", "gauge", 0},
             Case{"quillaby_alerts_active{kind=\"storage\"}", "gauge", 1},
             Case{"quillaby_storage_database_bytes", "gauge", 123'456'789},
             Case{"quillaby_storage_free_bytes", "gauge", 9'876'543'210},
             Case{"quillaby_storage_readings", "gauge", 1'500'000},
             Case{"quillaby_storage_growth_bytes_per_day", "gauge", 2'500'000},
             Case{"quillaby_storage_days_until_full", "gauge", 3950},
             Case{"quillaby_retention_days{meters=\"neighbours\"}", "gauge", 30},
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
             Case{"quillaby_backup_last_bytes", "gauge", 2400000},
             Case{"quillaby_backup_failing", "gauge", 1},
             Case{"quillaby_build_info{version=\"9\\\"\\\\x\\ny\"}", "gauge", 1},
         }) {
        SCOPED_TRACE(c.series);
        EXPECT_EQ(metrics.at(c.series), c.value);
        // The family is the series name up to its first '{'. With no labels, find gives npos and
        // substr keeps the whole name.
        const std::string family = std::string(c.series).substr(0, std::string(c.series).find('{'));
        EXPECT_EQ(metrics.types.at(family), c.type);
        EXPECT_FALSE(metrics.help.at(family).empty());
    }
    // The prefix check covers every family the parser saw, not only those listed above.
    for (const auto& [family, type] : metrics.types) EXPECT_EQ(family.rfind("quillaby_", 0), 0u);
    // The expected value reads the same calendar fields as the stored oldest reading through
    // util::fromLocal, counted in whole seconds.
    const auto oldest = util::fromLocal({2024, 4, 1, 0, 0, 0, 0}).time_since_epoch();
    EXPECT_EQ(
        metrics.at("quillaby_storage_oldest_reading_timestamp_seconds"),
        static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(oldest).count()));
    // Kept for ever: no figure at all, as for any value that does not exist.
    EXPECT_FALSE(metrics.samples.contains("quillaby_retention_days{meters=\"household\"}"));
}

// Figures not known yet are null on the page and absent from the metrics.
TEST(ServerStatus, StorageFiguresNotKnownYetAreNull) {
    // In a default status none of the storage figures is known, and the whole retention member
    // comes out null.
    ServerStatus s;
    const Json storage = Json::parse(statusJson(s))["storage"];
    for (const char* key : {"db_bytes", "free_bytes", "readings", "oldest_reading",
                            "growth_bytes_per_day", "days_until_full", "retention"})
        EXPECT_EQ(storage[key], nullptr) << key;
    const auto metrics = testing::parseExposition(metricsText(s));
    // The family still declares its type without a sample, so the text names the gauge before its
    // first value.
    EXPECT_FALSE(metrics.samples.contains("quillaby_storage_days_until_full"));
    EXPECT_EQ(metrics.types.at("quillaby_storage_days_until_full"), "gauge");
}

// The find searches the whole metrics text, so no shared series, type line or help line may remain
// once sharing is off.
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
