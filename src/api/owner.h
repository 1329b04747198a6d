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
#include "db/server_database.h"
#include "meter/signal.h"
#include "util/asio.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::db {
class Backups;
}  // namespace quillaby::db

namespace quillaby::api {

// Remote access through the tunnel: everybody who knows the public port (open), or only
// holders of the viewer key or a session (private).
enum class RemoteAccess { open, private_ };

struct OwnerState {
    bool loaded = false;  // read from the database once, then kept up to date here
    std::set<std::int64_t> hidden;
    RemoteAccess remoteAccess = RemoteAccess::open;
    std::string viewerKey;  // a secret; empty until the first switch to private
    // Whether the owner may sign in (and so change settings) through the tunnel, whose
    // public side is plain HTTP: off unless the owner switches it on.
    bool tunnelSignIn = false;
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
    // The clock of the sign-in limit (tests move a fake one); empty: the steady clock.
    auth::LoginLimiter::Now limiterClock;
    // How strongly a meter is heard now; none when not heard since the start. Empty: no
    // figures are kept.
    std::function<std::optional<meter::SignalFigures>(std::int64_t ertId)> signal = {};
    // Whether a meter is the household's (named, linked to an address or listed for MQTT).
    // Empty: none is.
    std::function<bool(const db::MeterRecord&)> isHousehold = {};
    // The retention settings were changed: a deletion pass should run now.
    std::function<void()> retentionChanged;
    // The automatic backups and downloads; none: the server keeps none.
    db::Backups* backups = nullptr;
};

struct OwnerContext {
    std::shared_ptr<OwnerState> state;  // none: the API keeps its own
    OwnerHooks hooks;
};

// Reads the owner's state from the database (hidden meters, remote access) unless another
// request has already.
awaitable<void> loadOwnerState(db::AsyncDatabase& database, OwnerState& state);

// The viewer URL for the tunnel's public base URL: the base itself when remote access is
// open, with the viewer key's path when private.
std::string viewerUrl(const OwnerState& state, const std::string& publicUrl);

}  // namespace quillaby::api
