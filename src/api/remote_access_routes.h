#pragma once
// Remote access through the tunnel: the gate that keeps it private when the owner asks, the
// mode and viewer key, and the viewer URL as a QR code.
// Thread safety: the event loop's.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/answer.h"
#include "api/owner.h"
#include "api/url.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

class SessionRoutes;

// Whether a request may be served at all, and the header fields its answer gets then.
struct Admission {
    bool admitted = true;
    std::vector<std::pair<std::string, std::string>> headers;
};

class RemoteAccessRoutes {
  public:
    RemoteAccessRoutes(db::AsyncDatabase& database, OwnerState& state, const OwnerHooks& hooks,
                       SessionRoutes& session);

    // The gate, before anything (the page's files included) answers a request: through a
    // private tunnel only the viewer key (in the path) or a session gets in. Takes the key's
    // prefix off request.target; clears cookies of earlier versions. Throws what the
    // database throws.
    awaitable<Admission> admit(Request& request);

    // GET: the mode; the viewer URL too when signed in.
    awaitable<Answer> get(const Request& request, const Target& target);
    awaitable<Answer> put(const Request& request, const Target& target);
    awaitable<Answer> regenerateKey(const Request& request, const Target& target);
    awaitable<Answer> qrCode(const Request& request, const Target& target);

  private:
    awaitable<void> _store(RemoteAccess mode, std::string key);
    std::optional<std::string> _viewerUrl() const;
    Json _json(bool signedIn) const;

    db::AsyncDatabase& _db;
    OwnerState& _state;
    const OwnerHooks& _hooks;
    SessionRoutes& _session;
};

}  // namespace quillaby::api
