#pragma once
// Which meters are the household's: the owner's own, whose readings are the record kept for
// years, against the neighbours' that come and go. The alerts watch the household's meters,
// the bound on meters never removes one, and retention keeps their readings longer.
#include <cstdint>
#include <mutex>
#include <set>

namespace quillaby::db {

struct MeterRecord;

// Claimed by the owner: linked to an address, given a name of the owner's own (registration
// names every meter "Meter <ERT id>"), or listed (QUILLABY_MQTT_METERS, the netidm_meters
// setting). A hidden meter is one the owner has said is a neighbour's, whatever else it
// carries.
bool isHouseholdMeter(const MeterRecord& meter, const std::set<std::int64_t>& listed);

// The ERT ids the configuration lists as the household's (QUILLABY_MQTT_METERS), shared by
// every connection of the process.
// Thread safety: any thread.
class ListedMeters {
  public:
    void set(std::set<std::int64_t> ids) {
        std::lock_guard lock(_mutex);
        _ids = std::move(ids);
    }
    std::set<std::int64_t> get() const {
        std::lock_guard lock(_mutex);
        return _ids;
    }

  private:
    mutable std::mutex _mutex;
    std::set<std::int64_t> _ids;
};

}  // namespace quillaby::db
