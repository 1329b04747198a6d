/*
 * Gates requests that arrive through the tunnel and serves the remote-access settings. admit runs
 * before any route: it clears cookies of earlier versions, lets requests outside the tunnel and
 * open mode through, and otherwise admits only a path starting with /k/ and the viewer key, which
 * it strips from the target, or a signed-in session. Mode, key and tunnel sign-in live in the
 * shared OwnerState, which is updated only after the database write returns; the viewer URL is
 * built from the tunnel hook.
 */
#include "api/remote_access_routes.h"

#include "api/request_body.h"
#include "api/session_routes.h"
#include "auth/password.h"
#include "db/async/async_database.h"
#include "db/owner_store.h"
#include "db/settings.h"

namespace quillaby::api {
namespace {

constexpr std::size_t kViewerKeyBytes = 16;  // 128 bits

}  // namespace

RemoteAccessRoutes::RemoteAccessRoutes(db::AsyncDatabase& database, OwnerState& state,
                                       const OwnerHooks& hooks, SessionRoutes& session)
    : _db(database), _state(state), _hooks(hooks), _session(session) {}

awaitable<Admission> RemoteAccessRoutes::admit(Request& request) {
    Admission admission;
    // Cookies of earlier versions held secrets that every port of the host received; they
    // are no longer read, and whoever still sends one is told to drop it.
    for (std::string& cleared : clearedCookies(request.cookie))
        admission.headers.emplace_back("Set-Cookie", std::move(cleared));
    // Requests outside the tunnel are never gated, but still carry the cookie-clearing headers.
    if (!request.viaTunnel) co_return admission;
    // The first tunnel request loads the owner state, so the mode and key below are the stored
    // ones.
    if (!_state.loaded) co_await loadOwnerState(_db, _state);
    if (_state.remoteAccess == RemoteAccess::open) co_return admission;
    const std::string& key = _state.viewerKey;
    // The path of an origin-form or absolute-form target.
    std::string_view target = request.target;
    std::size_t pathStart = 0;
    if (!target.empty() && target.front() != '/') {
        const auto scheme = target.find("://");
        pathStart = scheme == std::string_view::npos ? target.size() : target.find('/', scheme + 3);
        if (pathStart == std::string_view::npos) pathStart = target.size();
    }
    std::string_view path = target.substr(pathStart);
    const std::string prefix = "/k/";
    if (path.substr(0, prefix.size()) == prefix) {
        std::string_view rest = path.substr(prefix.size());
        // The key runs to the first '/' or '?': "/k/abc/app.js?x=1" gives "abc" and the remainder
        // "/app.js?x=1".
        const auto end = rest.find_first_of("/?");
        const std::string_view given = rest.substr(0, end);
        // Compared in constant time, so the time taken does not show how much of the key matched.
        if (auth::constantTimeEqual(given, key)) {
            // The page at the viewer URL names its files and data relative to it, so every
            // request of it carries the key in its path; nothing else needs to.
            std::string remainder(end == std::string_view::npos ? "" : rest.substr(end));
            // "/k/abc" leaves "" and becomes "/"; "/k/abc?x" leaves "?x" and becomes "/?x", so the
            // rewritten target is always origin-form.
            if (remainder.empty() || remainder.front() == '?') remainder.insert(0, "/");
            request.target = remainder;
            co_return admission;
        }
    }
    // An error while checking the session counts as not signed in.
    try {
        if (co_await _session.signedIn(request)) co_return admission;
    } catch (const std::exception&) {
        // Unknown: refused, like any other stranger.
    }
    // A refused request still carries the cookie-clearing headers.
    admission.admitted = false;
    co_return admission;
}

std::optional<std::string> RemoteAccessRoutes::_viewerUrl() const {
    // No tunnel hook, or no tunnel URL at present, means no viewer URL.
    const auto base = _hooks.tunnelUrl ? _hooks.tunnelUrl() : std::nullopt;
    if (!base) return std::nullopt;
    return viewerUrl(_state, *base);
}

Json RemoteAccessRoutes::_json(bool signedIn) const {
    Json j = Json::object();
    j["mode"] = _state.remoteAccess == RemoteAccess::open ? "open" : "private";
    // Only a signed-in caller sees the URL, which holds the key in private mode, and the tunnel
    // sign-in setting.
    if (signedIn) {
        const auto url = _viewerUrl();
        j["url"] = url ? Json(*url) : Json(nullptr);
        j["tunnel_sign_in"] = _state.tunnelSignIn;
    }
    return j;
}

awaitable<void> RemoteAccessRoutes::_store(RemoteAccess mode, std::string key) {
    auto store = [open = mode == RemoteAccess::open, key](db::ServerDatabase& d) {
        db::Settings(d).setRemoteAccess(open, key);
    };
    co_await _db.write(std::move(store));
    // If the write throws, these lines are skipped and the state keeps the old mode and key.
    _state.remoteAccess = mode;
    _state.viewerKey = std::move(key);
}

awaitable<Answer> RemoteAccessRoutes::get(const Request& request, const Target&) {
    const bool signedIn = co_await _session.signedIn(request);
    co_return json(_json(signedIn));
}

awaitable<Answer> RemoteAccessRoutes::put(const Request& request, const Target&) {
    const Json body = parseObject(request.body, {"mode", "tunnel_sign_in"});
    // Both fields are checked before anything is written, so a bad tunnel_sign_in leaves the mode
    // unchanged.
    if (!body.contains("mode") && !body.contains("tunnel_sign_in"))
        throw HttpError(400, "'mode' or 'tunnel_sign_in' is required");
    std::optional<RemoteAccess> mode;
    if (body.contains("mode")) {
        const std::string text = body["mode"].is_string() ? body["mode"].get<std::string>() : "";
        if (text != "open" && text != "private")
            throw HttpError(400, "'mode' must be \"open\" or \"private\"");
        mode = text == "open" ? RemoteAccess::open : RemoteAccess::private_;
    }
    std::optional<bool> tunnelSignIn;
    if (body.contains("tunnel_sign_in")) {
        if (!body["tunnel_sign_in"].is_boolean())
            throw HttpError(400, "'tunnel_sign_in' must be true or false");
        tunnelSignIn = body["tunnel_sign_in"].get<bool>();
    }
    if (mode) {
        std::string key = _state.viewerKey;
        // Changing mode keeps an existing key, so the viewer URL stays the same; a key is made
        // only when none is stored yet.
        if (key.empty()) key = auth::randomToken(kViewerKeyBytes);
        co_await _store(*mode, std::move(key));
    }
    // A separate write: if it fails, a mode change already stored stays.
    if (tunnelSignIn) {
        co_await _db.write([allowed = *tunnelSignIn](db::ServerDatabase& d) {
            db::Settings(d).setTunnelSignIn(allowed);
        });
        _state.tunnelSignIn = *tunnelSignIn;
    }
    co_return json(_json(true));
}

awaitable<Answer> RemoteAccessRoutes::regenerateKey(const Request&, const Target&) {
    // Keeps the mode; since admit compares against the state's key, the old viewer URL stops
    // working as soon as this returns.
    co_await _store(_state.remoteAccess, auth::randomToken(kViewerKeyBytes));
    co_return json(_json(true));
}

awaitable<Answer> RemoteAccessRoutes::qrCode(const Request&, const Target&) {
    const auto url = _viewerUrl();
    // No viewer URL, no QR hook, or an empty SVG all mean 404.
    if (!url || !_hooks.qrSvg) throw HttpError(404, "the tunnel is not active");
    std::string svg = _hooks.qrSvg(*url);
    if (svg.empty()) throw HttpError(404, "the tunnel is not active");
    Answer answer{200, std::move(svg), "image/svg+xml"};
    // no-store keeps the image, which encodes the viewer URL, out of caches.
    answer.headers.emplace_back("Cache-Control", "no-store");
    co_return answer;
}

}  // namespace quillaby::api
