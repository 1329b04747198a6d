#pragma once
// The signed-in owner's routes: sign-in and sign-out, the writes (meters, prices, addresses,
// the NetIDM list, remote access) and the gate that keeps the tunnel private when asked.
// Every write needs a stored password, a session cookie and the header
// "X-Requested-With: quillaby", which a page of another site cannot send with the cookie.
// Thread safety: the event loop's; password checks run on a thread of their own.
#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "api/api_routes.h"
#include "api/owner.h"
#include "auth/login_limiter.h"

namespace quillaby::api {

inline constexpr std::string_view kSessionCookie = "quillaby_session";
inline constexpr std::string_view kViewerCookie = "quillaby_view";
inline constexpr std::chrono::seconds kSessionIdle{30 * 24 * 3600};
inline constexpr std::string_view kNoPassword =
    "no password is set: run 'quillaby-server --set-password' on the server first";

// Reads the owner's state from the database (hidden meters, remote access).
awaitable<void> loadOwnerState(db::AsyncDatabase& database, OwnerState& state);

// The viewer URL for the tunnel's public base URL: the base itself when remote access is
// open, with the viewer key's path when private.
std::string viewerUrl(const OwnerState& state, const std::string& publicUrl);

class OwnerRoutes {
  public:
    OwnerRoutes(db::AsyncDatabase& database, OwnerContext context);
    ~OwnerRoutes();
    OwnerRoutes(const OwnerRoutes&) = delete;
    OwnerRoutes& operator=(const OwnerRoutes&) = delete;

    const OwnerState& state() const { return *_state; }
    // Reads the state from the database the first time.
    awaitable<void> ensureLoaded();

    awaitable<ApiRoutes::Admission> admit(Request& request);
    // The answer when the request is one of the owner's routes; nullopt otherwise.
    awaitable<std::optional<Answer>> answer(const Request& request, const Target& target);

  private:
    awaitable<bool> _hasSession(const Request& request);
    // nullopt when the request may write; otherwise its refusal.
    awaitable<std::optional<Answer>> _refuseWrite(const Request& request);

    awaitable<Answer> _session(const Request& request);
    awaitable<Answer> _signIn(const Request& request);
    awaitable<Answer> _signOut(const Request& request);
    awaitable<Answer> _allMeters();
    awaitable<Answer> _patchMeter(const Request& request, std::string_view ertText);
    awaitable<Answer> _putUnitCosts(const Request& request);
    awaitable<Answer> _netIdm(const Request& request);
    awaitable<Answer> _remoteAccess(const Request& request, bool signedIn);
    awaitable<Answer> _regenerateKey();
    awaitable<Answer> _qrCode();
    awaitable<Answer> _location();
    awaitable<Answer> _addresses(const Request& request);
    awaitable<Answer> _address(const Request& request, std::string_view idText);
    awaitable<void> _storeRemoteAccess(RemoteAccess mode, std::string key);
    std::optional<std::string> _viewerUrl() const;
    std::set<std::int64_t> _listedMeters() const;
    Json _remoteAccessJson(bool signedIn) const;

    db::AsyncDatabase& _db;
    std::shared_ptr<OwnerState> _state;
    OwnerHooks _hooks;
    auth::LoginLimiter _limiter;
    // One password check at a time: each takes 128 MiB and a few hundred milliseconds.
    std::unique_ptr<asio::thread_pool> _hashPool;
};

}  // namespace quillaby::api
