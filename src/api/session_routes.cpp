/*
 * Decides which API requests need a signed-in owner and runs the sign-in, state and sign-out
 * routes. A session is a random bearer token whose SHA-256 hex alone is stored in the database,
 * and each check looks it up with the current time, the idle limit and the lifetime. Sign-in needs
 * the own headers, then consults a per-client login limiter. The password is verified on a
 * one-thread pool off the event loop. The limiter's lines go to stderr, and a timer coroutine,
 * sharing the limiter through a shared pointer, reports expiries as they happen until close() is
 * called.
 */
#include "api/session_routes.h"

#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/request_body.h"
#include "auth/password.h"
#include "db/async/async_database.h"
#include "db/owner_store.h"
#include "db/settings.h"
#include "util/integer.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

constexpr std::size_t kSessionTokenBytes = 32;  // 256 bits
// The bucket of every request through the tunnel: they all arrive from the tunnel client.
constexpr std::string_view kTunnelBucket = "the tunnel";

// Whole seconds since the epoch, truncated, taken from util::now so tests can move the clock.
std::int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
}

// Only spaces and tabs are trimmed; other whitespace stays.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only; every other byte must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "application/json", with parameters or not. A page of another site cannot send this type
// (nor X-Requested-With) without the browser asking this server first, which it refuses.
bool isJson(std::string_view contentType) {
    // For "Application/JSON; charset=utf-8", the part before ';' is "Application/JSON", which
    // matches; with no ';', find gives npos and the whole value is compared.
    return equalsIgnoringCase(trimmed(contentType.substr(0, contentType.find(';'))),
                              "application/json");
}

// The header is checked first, so a request lacking both gets 403, not 415; an empty body needs no
// Content-Type.
void requireOwnHeaders(const Request& request, std::string_view what) {
    if (request.requestedWith != "quillaby")
        throw HttpError(403, std::string(what) + " needs the header X-Requested-With: quillaby");
    if (!request.body.empty() && !isJson(request.contentType))
        throw HttpError(415,
                        std::string(what) + " needs its body as Content-Type: application/json");
}

}  // namespace

// "  Bearer abc " trims to "Bearer abc" and gives "abc"; "Bearer" alone is too short and gives an
// empty view. The result points into the argument, so it must not outlive it.
std::string_view bearerToken(std::string_view authorization) {
    authorization = trimmed(authorization);
    constexpr std::string_view scheme = "bearer ";
    if (authorization.size() <= scheme.size() ||
        !equalsIgnoringCase(authorization.substr(0, scheme.size()), scheme))
        return {};
    return trimmed(authorization.substr(scheme.size()));
}

// For each of the two cookie names, the header is split at ';' and a pair counts only if it starts
// with the exact name followed by '=', so a longer name sharing the prefix does not match. A name
// seen twice still yields one expiring Set-Cookie value.
std::vector<std::string> clearedCookies(std::string_view cookieHeader) {
    std::vector<std::string> cleared;
    for (std::string_view name : {kSessionCookie, kViewerCookie}) {
        bool present = false;
        for (std::string_view rest = cookieHeader; !rest.empty() && !present;) {
            const auto end = rest.find(';');
            const std::string_view pair = trimmed(rest.substr(0, end));
            present = pair.size() > name.size() && pair.substr(0, name.size()) == name &&
                      pair[name.size()] == '=';
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        if (present) cleared.push_back(std::string(name) + "=; Path=/; Max-Age=0");
    }
    return cleared;
}

// Shared by the routes and the sweep coroutine, which holds its own pointer and so may run after
// the routes are gone.
struct SessionRoutes::Limits {
    explicit Limits(auth::LoginLimiter::Now now) : limiter(std::move(now)) {}
    auth::LoginLimiter limiter;
    // Engaged while a sweep coroutine is running.
    std::optional<asio::steady_timer> sweep;  // while a sweep is due
    bool closed = false;
};

SessionRoutes::SessionRoutes(db::AsyncDatabase& database, const OwnerState& owner,
                             auth::LoginLimiter::Now clock)
    : _db(database),
      _owner(owner),
      _limits(std::make_shared<Limits>(std::move(clock))),
      _hashPool(std::make_unique<asio::thread_pool>(1)) {}

// close() comes first so the sweep stops on its next wake; the pool is then stopped and joined
// before it is freed.
SessionRoutes::~SessionRoutes() {
    close();
    _hashPool->stop();
    _hashPool->join();
}

// Cancelling wakes the sweep, which sees closed and exits without resetting the timer.
void SessionRoutes::close() {
    _limits->closed = true;
    if (_limits->sweep) _limits->sweep->cancel();
}

// Prints pending limiter lines, then makes sure a sweep is running. A running sweep is cancelled
// to recompute its wait, and a new one starts only when some expiry is pending.
void SessionRoutes::_tell(const asio::any_io_executor& executor) {
    for (const std::string& line : _limits->limiter.takeLines()) std::cerr << line << std::endl;
    if (_limits->closed) return;
    if (_limits->sweep) {
        _limits->sweep->cancel();  // the sweep works out its next time again
        return;
    }
    if (!_limits->limiter.nextExpiry()) return;
    // Ends of episodes are told when they happen, not at the next sign-in, which may never
    // come. The wait is measured on the limit's clock, which tests replace.
    _limits->sweep.emplace(executor);
    auto sweep = [](std::shared_ptr<Limits> limits) -> awaitable<void> {
        while (!limits->closed) {
            const auto next = limits->limiter.nextExpiry();
            if (!next) break;
            // A time already past gives a timer that is due at once.
            limits->sweep->expires_after(*next - limits->limiter.now());
            // With use_tuple a cancelled wait does not throw, so the loop still calls expire() and
            // recomputes the next time.
            co_await limits->sweep->async_wait(use_tuple);
            if (limits->closed) break;
            limits->limiter.expire();
            for (const std::string& line : limits->limiter.takeLines())
                std::cerr << line << std::endl;
        }
        // Resetting lets the next _tell start a fresh sweep once new expiries appear.
        if (!limits->closed) limits->sweep.reset();
    };
    asio::co_spawn(executor, sweep(_limits), asio::detached);
}

// nullopt or an empty text both mean no password is set.
awaitable<std::optional<std::string>> SessionRoutes::_passwordHash() {
    auto read = [](db::ServerDatabase& d) { return db::Settings(d).passwordHash(); };
    co_return co_await _db.read(std::move(read));
}

awaitable<bool> SessionRoutes::signedIn(const Request& request) {
    if (request.viaTunnel && !_owner.tunnelSignIn) co_return false;
    const std::string_view token = bearerToken(request.authorization);
    if (token.empty()) co_return false;
    // The token is hashed before it reaches the database, matching how signIn stores it.
    auto touch = [hash = auth::sha256Hex(token), now = unixSeconds()](db::ServerDatabase& d) {
        return db::touchSession(d, hash, now, kSessionIdle, kSessionLifetime);
    };
    co_return co_await _db.write(std::move(touch));
}

awaitable<bool> SessionRoutes::check(Access access, const Request& request, const Target& target) {
    // Viewer routes give false and unhidden meters give false; every other passing case gives
    // true.
    if (access == Access::viewer) co_return false;
    if (access == Access::session) co_return true;
    if (access == Access::viewerMeter) {
        const auto& s = target.segments;
        // The ERT id is the third path segment; a missing or non-numeric one counts as not hidden.
        const auto ertId = s.size() > 2 ? util::parseInteger(s[2]) : std::nullopt;
        if (!ertId || !_owner.hidden.contains(*ertId)) co_return false;
        // A hidden meter is the owner's alone; to anyone else it is not there.
        if (!co_await signedIn(request)) throw HttpError(404, "not found");
        co_return true;
    }
    if (request.viaTunnel && !_owner.tunnelSignIn)
        throw HttpError(403, std::string(kTunnelRefused));
    // Owner reads need only a session; every other case also needs a password to exist and the own
    // headers.
    if (access == Access::owner && !isWriteMethod(request.method)) {
        if (!co_await signedIn(request)) throw HttpError(401, "sign in first");
        co_return true;
    }
    const auto stored = co_await _passwordHash();
    // A missing password gives 403 before the 401 for a missing session.
    if (!stored || stored->empty()) throw HttpError(403, std::string(kNoPassword));
    if (!co_await signedIn(request)) throw HttpError(401, "sign in first");
    requireOwnHeaders(request, "a write");
    co_return true;
}

awaitable<Answer> SessionRoutes::state(const Request& request, const Target&) {
    const auto stored = co_await _passwordHash();
    // Neither a missing password nor a missing session raises here; both become false in the
    // answer.
    const bool isSignedIn = co_await signedIn(request);
    Json j = Json::object();
    j["password_set"] = stored.has_value() && !stored->empty();
    j["signed_in"] = isSignedIn;
    co_return json(j);
}

awaitable<Answer> SessionRoutes::signIn(const Request& request, const Target&) {
    if (request.viaTunnel && !_owner.tunnelSignIn)
        throw HttpError(403, std::string(kTunnelRefused));
    // Before anything counts against the client's limit: a page of another site cannot send
    // these, so it cannot spend the owner's attempts from the owner's own browser.
    requireOwnHeaders(request, "a sign-in");
    // The body must be an object; the list names the one key that is read.
    const Json body = parseObject(request.body, {"password"});
    if (!body.contains("password") || !body["password"].is_string())
        throw HttpError(400, "'password' must be a text");
    const std::string password = body["password"].get<std::string>();
    const auto stored = co_await _passwordHash();
    if (!stored || stored->empty()) throw HttpError(403, std::string(kNoPassword));
    if (!auth::isUsableHash(*stored)) throw HttpError(403, std::string(kUnusableHash));

    // Every tunnel request shares one bucket, since they all arrive from the tunnel client; others
    // are limited by request.source.
    const std::string bucket = request.viaTunnel ? std::string(kTunnelBucket) : request.source;
    const auto executor = co_await asio::this_coro::executor;
    auth::LoginLimiter& limiter = _limits->limiter;
    // A wait means the bucket is blocked: 429 with Retry-After in whole seconds, and no password
    // check.
    if (const auto wait = limiter.begin(bucket)) {
        _tell(executor);
        Answer answer = error(
            429, "too many wrong passwords; try again in " + std::to_string(wait->count()) + " s");
        answer.headers.emplace_back("Retry-After", std::to_string(wait->count()));
        co_return answer;
    }
    bool matches = false;
    // An exception from verification counts as a failed attempt before it is rethrown, so errors
    // cannot be used to try passwords for free.
    try {
        auto check = [password, hash = *stored]() -> awaitable<bool> {
            co_return auth::verifyPassword(password, hash);
        };
        // The one-thread pool keeps slow hashing off the event loop and runs one check at a time.
        matches = co_await asio::co_spawn(_hashPool->get_executor(), check(), asio::use_awaitable);
    } catch (...) {
        limiter.failed(bucket);
        _tell(executor);
        throw;
    }
    if (!matches) {
        limiter.failed(bucket);
        _tell(executor);
        throw HttpError(401, "wrong password");
    }
    limiter.succeeded(bucket);
    _tell(executor);
    const std::string token = auth::randomToken(kSessionTokenBytes);
    // The password may have changed while it was checked: then the session is not opened.
    auto open = [hash = auth::sha256Hex(token), checked = *stored, now = unixSeconds()](
                    db::ServerDatabase& d) { return db::openSession(d, hash, checked, now); };
    // openSession is given the hash that was checked and returns false when the stored hash
    // differs.
    if (!co_await _db.write(std::move(open)))
        throw HttpError(401, "the password has just changed; sign in again");
    // The plain token leaves the server only here; the database keeps its hash.
    co_return json(Json{{"token", token}});
}

awaitable<Answer> SessionRoutes::signOut(const Request& request, const Target&) {
    // Sign-out needs no valid session: an unknown or absent token still gets 204.
    const std::string_view token = bearerToken(request.authorization);
    if (!token.empty()) {
        auto remove = [hash = auth::sha256Hex(token)](db::ServerDatabase& d) {
            db::deleteSession(d, hash);
        };
        co_await _db.write(std::move(remove));
    }
    co_return noContent();
}

}  // namespace quillaby::api
