#include "api/owner.h"

#include "db/async/async_database.h"
#include "db/owner_store.h"

namespace quillaby::api {

awaitable<void> loadOwnerState(db::AsyncDatabase& database, OwnerState& state) {
    struct Loaded {
        std::set<std::int64_t> hidden;
        std::optional<std::string> mode;
        std::optional<std::string> key;
        std::optional<std::string> tunnelSignIn;
    };
    auto load = [](db::ServerDatabase& d) {
        return Loaded{db::hiddenErtIds(d), d.getSetting(db::kRemoteAccessKey),
                      d.getSetting(db::kViewerKeyKey), d.getSetting(db::kTunnelSignInKey)};
    };
    Loaded loaded = co_await database.read(std::move(load));
    if (state.loaded) co_return;  // another request got there first
    state.hidden = std::move(loaded.hidden);
    state.viewerKey = loaded.key.value_or("");
    // Private only with a key to let the owner's viewers in; any other text is open.
    state.remoteAccess = loaded.mode == "private" && !state.viewerKey.empty()
                             ? RemoteAccess::private_
                             : RemoteAccess::open;
    // Only the text the server writes switches it on.
    state.tunnelSignIn = loaded.tunnelSignIn == "on";
    state.loaded = true;
}

std::string viewerUrl(const OwnerState& state, const std::string& publicUrl) {
    if (state.remoteAccess == RemoteAccess::open) return publicUrl + "/";
    return publicUrl + "/k/" + state.viewerKey + "/";
}

}  // namespace quillaby::api
