#pragma once
// The owner's session: sign-in and sign-out, and the checks of the routes that only the owner
// may call. A session is a random token in an HttpOnly, SameSite=Strict cookie; the database
// keeps only its hash. Every write needs a stored password, a session and the header
// "X-Requested-With: quillaby", which a page of another site cannot send with the cookie.
// Thread safety: the event loop's; password checks run on a thread of their own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "api/answer.h"
#include "api/route.h"
#include "api/url.h"
#include "auth/login_limiter.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

inline constexpr std::string_view kSessionCookie = "quillaby_session";
inline constexpr std::string_view kViewerCookie = "quillaby_view";
inline constexpr std::chrono::seconds kSessionIdle{30 * 24 * 3600};
inline constexpr std::string_view kNoPassword =
    "no password is set: run 'quillaby-server --set-password' on the server first";

// The value of the named cookie in a Cookie header field; empty when it has none.
std::string_view cookieValue(std::string_view header, std::string_view name);
// A Set-Cookie value for this origin only, out of reach of the page's scripts.
std::string cookie(std::string_view name, std::string_view value, std::int64_t maxAge);

class SessionRoutes {
  public:
    SessionRoutes(db::AsyncDatabase& database, auth::LoginLimiter::Now clock);
    ~SessionRoutes();
    SessionRoutes(const SessionRoutes&) = delete;
    SessionRoutes& operator=(const SessionRoutes&) = delete;

    // GET /api/session: whether a password is set and whether this request is signed in.
    awaitable<Answer> state(const Request& request, const Target& target);
    awaitable<Answer> signIn(const Request& request, const Target& target);
    awaitable<Answer> signOut(const Request& request, const Target& target);

    // Whether the request carries a live session; its last use becomes now.
    awaitable<bool> signedIn(const Request& request);
    // Throws HttpError (401, 403) unless the request may call a route with this access.
    awaitable<void> check(Access access, const Request& request);

  private:
    awaitable<std::optional<std::string>> _passwordHash();

    db::AsyncDatabase& _db;
    auth::LoginLimiter _limiter;
    // One password check at a time: each takes 128 MiB and a few hundred milliseconds.
    std::unique_ptr<asio::thread_pool> _hashPool;
};

}  // namespace quillaby::api
