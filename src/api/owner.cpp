/*
 * Loads the hidden meters and the remote access settings into the in-memory OwnerState once, and
 * builds the viewer URL from that state.
 */
#include "api/owner.h"

#include "db/async/async_database.h"
#include "db/owner_store.h"
#include "db/settings.h"

namespace quillaby::api {

awaitable<void> loadOwnerState(db::AsyncDatabase& database, OwnerState& state) {
    struct Loaded {
        std::set<std::int64_t> hidden;
        bool private_;
        std::string key;
        bool tunnelSignIn;
    };
    auto load = [](db::ServerDatabase& d) {
        db::Settings settings(d);
        return Loaded{db::hiddenErtIds(d), settings.remoteAccessPrivate(), settings.viewerKey(),
                      settings.tunnelSignIn()};
    };
    // The read suspends this coroutine, so the loaded flag is checked only after it; values loaded
    // by a request that finished meanwhile are kept.
    Loaded loaded = co_await database.read(std::move(load));
    if (state.loaded) co_return;  // another request got there first
    state.hidden = std::move(loaded.hidden);
    state.viewerKey = std::move(loaded.key);
    state.remoteAccess = loaded.private_ ? RemoteAccess::private_ : RemoteAccess::open;
    state.tunnelSignIn = loaded.tunnelSignIn;
    state.loaded = true;
}

std::string viewerUrl(const OwnerState& state, const std::string& publicUrl) {
    // For a base B, open access gives "B/" and private access gives "B/k/", the viewer key, then
    // "/".
    if (state.remoteAccess == RemoteAccess::open) return publicUrl + "/";
    return publicUrl + "/k/" + state.viewerKey + "/";
}

}  // namespace quillaby::api
