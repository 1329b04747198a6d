#pragma once
// What the signed-in owner's routes share with the rest of the server: the state the event
// loop keeps in memory (hidden meters, the remote access mode and key) and the hooks through
// which a change takes effect at once (weather for a new address, the NetIDM list in the
// decoder, the tunnel's public address).
// Thread safety: the event loop's.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth/login_limiter.h"
#include "util/asio.h"

namespace quillaby::api {

// Remote access through the tunnel: everybody who knows the public port (open), or only
// holders of the viewer key or a session (private).
enum class RemoteAccess { open, private_ };

struct OwnerState {
    bool loaded = false;  // read from the database once, then kept up to date here
    std::set<std::int64_t> hidden;
    RemoteAccess remoteAccess = RemoteAccess::open;
    std::string viewerKey;  // a secret; empty until the first switch to private
};

// A place found by IP geolocation.
struct Place {
    std::string city;
    std::string state;
    double lat = 0;
    double lng = 0;
};

struct OwnerHooks {
    // An address with coordinates was added or changed: fetch its weather now.
    std::function<void(std::int64_t addressId)> addressChanged;
    // The NetIDM list was replaced.
    std::function<void(std::set<std::int64_t>)> netIdmChanged;
    // The tunnel's public base URL ("http://host:port"), none while it is down or off.
    std::function<std::optional<std::string>()> tunnelUrl;
    // The SVG of a QR code of a text; empty when it cannot be drawn.
    std::function<std::string(std::string_view)> qrSvg;
    // This server's place by IP geolocation; none when unknown. Empty: not offered.
    std::function<awaitable<std::optional<Place>>()> locate;
    // The ERT ids listed in QUILLABY_MQTT_METERS, household meters by the owner's word.
    std::function<std::set<std::int64_t>()> listedMeters;
    // The clock of the sign-in limit (tests move a fake one); empty: the steady clock.
    auth::LoginLimiter::Now limiterClock;
};

struct OwnerContext {
    std::shared_ptr<OwnerState> state;  // none: the API keeps its own
    OwnerHooks hooks;
};

// Setting keys of the owner's choices.
inline constexpr std::string_view kRemoteAccessKey = "remote_access";
inline constexpr std::string_view kViewerKeyKey = "remote_access_key";
inline constexpr std::string_view kCurrencyKey = "currency";
inline constexpr std::string_view kNetIdmKey = "netidm_meters";

}  // namespace quillaby::api
