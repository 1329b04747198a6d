/*
 * Copies the current figures of each running subsystem into a ServerStatus. Every source pointer
 * may be null. An absent source generally leaves its group as it was, but the decoder, mqtt.shared
 * and mqtt.collected groups are reset first, so a missing source shows zeros or none for them.
 */
#include "server/status_sources.h"

#include "alerts/service.h"
#include "api/server_api.h"
#include "db/async/backups.h"
#include "mqtt/collector.h"
#include "mqtt/mqtt_publisher.h"
#include "mqtt/reading_share.h"
#include "server/decoder_worker.h"
#include "server/reading_store.h"
#include "server/storage_watch.h"
#include "tunnel/supervisor.h"
#include "weather/scheduling.h"

namespace quillaby::server {

void collectStatus(ServerStatus& status, const StatusSources& sources) {
    if (sources.store) {
        status.readings.stored = sources.store->stored();
        status.readings.pending = sources.store->pending();
        status.readings.dropped = sources.store->dropped();
        // This must come before storage->fill: fill keeps whatever lastError it finds while
        // replacing the rest of the storage group, so the store's error survives.
        status.storage.lastError = sources.store->lastError();
        status.meters = {sources.store->meters(), sources.store->meterLimit(),
                         sources.store->prunedMeters()};
    }
    if (sources.storage) sources.storage->fill(status.storage);
    if (sources.api)
        status.api = {sources.api->openConnections(), sources.api->evictedConnections()};
    // Reset so that without a decoder the backlog and dropped count read 0 rather than stale
    // values.
    status.decoder = ServerStatus::Decoder{};
    if (sources.decoder)
        status.decoder = {sources.decoder->backlog(), sources.decoder->droppedBlocks()};
    if (sources.weather) {
        static constexpr const char* kWeatherStates[] = {"idle", "starting", "running", "disabled",
                                                         "stopped"};
        const auto weather = sources.weather->status();
        status.weather = {kWeatherStates[static_cast<int>(weather.state)], weather.lastSuccessAt,
                          weather.lastError};
    }
    if (sources.tunnel) {
        static constexpr const char* kTunnelStates[] = {"connecting", "active", "down"};
        status.tunnel = {kTunnelStates[static_cast<int>(sources.tunnel->state())],
                         sources.tunnel->publicUrl(), sources.tunnel->lastError()};
    }
    if (sources.mqtt) {
        // With a publisher the state is only "connected" or "disconnected". Without one, the
        // previous state (initially "off") stays.
        status.mqtt.state = sources.mqtt->connected() ? "connected" : "disconnected";
        status.mqtt.dropped = sources.mqtt->dropped();
    }
    status.mqtt.shared.reset();
    if (sources.share) {
        const auto shared = sources.share->stats();
        status.mqtt.shared =
            ServerStatus::Mqtt::Shared{shared.sent, shared.pending, shared.lastAcked};
    }
    status.mqtt.collected.reset();
    if (sources.collector) {
        const auto c = sources.collector->stats();
        status.mqtt.collected =
            ServerStatus::Mqtt::Collected{c.received, c.stored, c.duplicates, c.rejected};
    }
    if (sources.backups) {
        const db::BackupStatus& backup = sources.backups->status();
        status.backup = {backup.dir, backup.last, backup.lastBytes, backup.lastError};
    }
    if (sources.alerts) {
        const alerts::WebhookStats webhook =
            sources.alerts->webhook() ? sources.alerts->webhook()->stats() : alerts::WebhookStats{};
        status.alerts = {sources.alerts->counts(), webhook.delivered, webhook.failed,
                         webhook.dropped};
    }
}

}  // namespace quillaby::server
