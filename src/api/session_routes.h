#pragma once
// The owner's session: sign-in and sign-out, and the access rule of the route table (who may
// call a route). A session is a random token that the page keeps in its origin's storage and
// sends as "Authorization: Bearer TOKEN"; the database keeps only its hash. No cookie carries
// it: a cookie goes to every port of the host, not just this server's. Every write needs a
// stored password, a session and the header "X-Requested-With: quillaby" (a body as JSON);
// through the tunnel, sign-in and the owner's routes answer 403 unless the owner allowed them.
// Thread safety: the event loop's; password checks run on a thread of their own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "api/answer.h"
#include "api/owner.h"
#include "api/route.h"
#include "api/url.h"
#include "auth/login_limiter.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

// Cookies that earlier versions set; a request that still carries one gets it cleared.
inline constexpr std::string_view kSessionCookie = "quillaby_session";
inline constexpr std::string_view kViewerCookie = "quillaby_view";
inline constexpr std::chrono::seconds kSessionIdle{30 * 24 * 3600};
// However much it is used, a session ends this long after its sign-in: a token that leaked
// somewhere does not stay good for ever.
inline constexpr std::chrono::seconds kSessionLifetime{90 * 24 * 3600};
inline constexpr std::string_view kNoPassword =
    "no password is set: run 'quillaby-server --set-password' on the server first";
inline constexpr std::string_view kUnusableHash =
    "the stored password hash is not one this server writes: run 'quillaby-server "
    "--set-password' on the server again";
inline constexpr std::string_view kTunnelRefused =
    "signing in and changing settings are refused through the tunnel: it is plain HTTP over "
    "the internet, where anyone on the way could read the password. Use the local network, "
    "or switch on \"Allow sign-in through the tunnel\" in the settings";

// The token of an Authorization header field "Bearer TOKEN"; empty when it carries none.
std::string_view bearerToken(std::string_view authorization);
// Set-Cookie values that clear each cookie of earlier versions that a Cookie header field
// still carries.
std::vector<std::string> clearedCookies(std::string_view cookieHeader);

class SessionRoutes {
  public:
    SessionRoutes(db::AsyncDatabase& database, const OwnerState& owner,
                  auth::LoginLimiter::Now clock);
    ~SessionRoutes();
    SessionRoutes(const SessionRoutes&) = delete;
    SessionRoutes& operator=(const SessionRoutes&) = delete;

    // GET /api/session: whether a password is set and whether this request is signed in.
    awaitable<Answer> state(const Request& request, const Target& target);
    // POST /api/session: {"token": "..."} for the right password.
    awaitable<Answer> signIn(const Request& request, const Target& target);
    // DELETE /api/session: ends the request's session.
    awaitable<Answer> signOut(const Request& request, const Target& target);

    // Whether the request carries a live session (through the tunnel only when the owner
    // allows sign-in there); its last use becomes now.
    awaitable<bool> signedIn(const Request& request);
    // The access rule. Throws HttpError (401, 403, 404, 415) unless the request may call a
    // route with this access; true when the answer depends on the session.
    awaitable<bool> check(Access access, const Request& request, const Target& target);

    // Ends what runs between requests (the sweep of the sign-in limit), so that the event
    // loop can finish once the server has stopped.
    void close();

  private:
    struct Limits;
    awaitable<std::optional<std::string>> _passwordHash();
    // Prints what the limit has to tell and makes sure quiet buckets are swept in time.
    void _tell(const asio::any_io_executor& executor);

    db::AsyncDatabase& _db;
    const OwnerState& _owner;
    // The sign-in limit and its sweep, shared with the sweep's coroutine.
    std::shared_ptr<Limits> _limits;
    // One password check at a time: each takes 128 MiB and a few hundred milliseconds.
    std::unique_ptr<asio::thread_pool> _hashPool;
};

}  // namespace quillaby::api
