#pragma once
// Brings the status figures up to date from the subsystems that are running; any of them
// may be absent (radio failed, tunnel or MQTT off).
// Thread safety: main thread only.
#include "server/status.h"

namespace quillaby {
namespace alerts {
class AlertService;
}
namespace api {
class ServerApi;
}
namespace db {
class Backups;
}
namespace mqtt {
class Collector;
class MqttPublisher;
class ReadingShare;
}  // namespace mqtt
namespace tunnel {
class TunnelSupervisor;
}
namespace weather {
class WeatherScheduler;
}
}  // namespace quillaby

namespace quillaby::server {

class DecoderWorker;
class ReadingStore;
class StorageWatch;

struct StatusSources {
    const ReadingStore* store = nullptr;
    const api::ServerApi* api = nullptr;
    const DecoderWorker* decoder = nullptr;
    const weather::WeatherScheduler* weather = nullptr;
    const tunnel::TunnelSupervisor* tunnel = nullptr;
    const mqtt::MqttPublisher* mqtt = nullptr;
    const alerts::AlertService* alerts = nullptr;
    const StorageWatch* storage = nullptr;
    const db::Backups* backups = nullptr;
    const mqtt::ReadingShare* share = nullptr;
    const mqtt::Collector* collector = nullptr;
};

void collectStatus(ServerStatus& status, const StatusSources& sources);

}  // namespace quillaby::server
