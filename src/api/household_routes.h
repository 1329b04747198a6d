#pragma once
// The household's settings on the settings page: the water unit, the MQTT broker (address,
// user, password, topic prefix, meters to publish), the alert webhook and silent hours, the
// weather service's contact. GET answers each as
// {"value": ..., "environment": "QUILLABY_..." | null} ("environment" names the variable that
// is set and so wins over the stored value); the secrets (the broker's password, the webhook
// address) answer {"set": true|false, ...} and never their text. PUT takes any of them, null
// to remove one; a secret left out stays as it is.
// Thread safety: the event loop's; the work runs as jobs on the database's connections.
#include "api/answer.h"
#include "api/owner.h"
#include "api/url.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

// The water units the page offers: what Home Assistant takes for a water sensor.
inline constexpr std::string_view kWaterUnits[] = {"gal", "ft\u00b3", "m\u00b3", "L"};

class HouseholdRoutes {
  public:
    HouseholdRoutes(db::AsyncDatabase& database, const OwnerHooks& hooks);

    awaitable<Answer> get(const Request& request, const Target& target);
    awaitable<Answer> put(const Request& request, const Target& target);

  private:
    db::AsyncDatabase& _db;
    const OwnerHooks& _hooks;
};

}  // namespace quillaby::api
