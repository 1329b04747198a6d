#include "api/session_routes.h"

#include <boost/asio/co_spawn.hpp>

#include "api/request_body.h"
#include "auth/password.h"
#include "db/async/async_database.h"
#include "db/owner_store.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

constexpr std::size_t kSessionTokenBytes = 32;  // 256 bits

std::int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
}

}  // namespace

std::string_view cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto end = header.find(';');
        std::string_view pair = header.substr(0, end);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return {};
}

std::string cookie(std::string_view name, std::string_view value, std::int64_t maxAge) {
    return std::string(name) + "=" + std::string(value) +
           "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" + std::to_string(maxAge);
}

SessionRoutes::SessionRoutes(db::AsyncDatabase& database, auth::LoginLimiter::Now clock)
    : _db(database),
      _limiter(std::move(clock)),
      _hashPool(std::make_unique<asio::thread_pool>(1)) {}

SessionRoutes::~SessionRoutes() {
    _hashPool->stop();
    _hashPool->join();
}

awaitable<std::optional<std::string>> SessionRoutes::_passwordHash() {
    auto read = [](db::ServerDatabase& d) { return d.getSetting(db::kPasswordHashKey); };
    co_return co_await _db.read(std::move(read));
}

awaitable<bool> SessionRoutes::signedIn(const Request& request) {
    const std::string_view token = cookieValue(request.cookie, kSessionCookie);
    if (token.empty()) co_return false;
    auto touch = [hash = auth::sha256Hex(token), now = unixSeconds()](db::ServerDatabase& d) {
        return db::touchSession(d, hash, now, kSessionIdle);
    };
    co_return co_await _db.write(std::move(touch));
}

awaitable<void> SessionRoutes::check(Access access, const Request& request) {
    if (access == Access::viewer) co_return;
    if (access == Access::owner && !isWriteMethod(request.method)) {
        if (!co_await signedIn(request)) throw HttpError(401, "sign in first");
        co_return;
    }
    const auto stored = co_await _passwordHash();
    if (!stored || stored->empty()) throw HttpError(403, std::string(kNoPassword));
    if (!co_await signedIn(request)) throw HttpError(401, "sign in first");
    if (request.requestedWith != "quillaby")
        throw HttpError(403, "a write needs the header X-Requested-With: quillaby");
}

awaitable<Answer> SessionRoutes::state(const Request& request, const Target&) {
    const auto stored = co_await _passwordHash();
    const bool isSignedIn = co_await signedIn(request);
    Json j = Json::object();
    j["password_set"] = stored.has_value() && !stored->empty();
    j["signed_in"] = isSignedIn;
    co_return json(j);
}

awaitable<Answer> SessionRoutes::signIn(const Request& request, const Target&) {
    const Json body = parseObject(request.body, {"password"});
    if (!body.contains("password") || !body["password"].is_string())
        throw HttpError(400, "'password' must be a text");
    const std::string password = body["password"].get<std::string>();
    const auto stored = co_await _passwordHash();
    if (!stored || stored->empty()) throw HttpError(403, std::string(kNoPassword));
    if (const auto wait = _limiter.begin()) {
        Answer answer = error(
            429, "too many failed sign-ins; try again in " + std::to_string(wait->count()) + " s");
        answer.headers.emplace_back("Retry-After", std::to_string(wait->count()));
        co_return answer;
    }
    bool matches = false;
    try {
        auto check = [password, hash = *stored]() -> awaitable<bool> {
            co_return auth::verifyPassword(password, hash);
        };
        matches = co_await asio::co_spawn(_hashPool->get_executor(), check(), asio::use_awaitable);
    } catch (...) {
        _limiter.failed();
        throw;
    }
    if (!matches) {
        _limiter.failed();
        throw HttpError(401, "wrong password");
    }
    _limiter.succeeded();
    const std::string token = auth::randomToken(kSessionTokenBytes);
    // The password may have changed while it was checked: then the session is not opened.
    auto open = [hash = auth::sha256Hex(token), checked = *stored, now = unixSeconds()](
                    db::ServerDatabase& d) { return db::openSession(d, hash, checked, now); };
    if (!co_await _db.write(std::move(open)))
        throw HttpError(401, "the password has just changed; sign in again");
    co_return noContent({{"Set-Cookie", cookie(kSessionCookie, token, kSessionIdle.count())}});
}

awaitable<Answer> SessionRoutes::signOut(const Request& request, const Target&) {
    const std::string_view token = cookieValue(request.cookie, kSessionCookie);
    if (!token.empty()) {
        auto remove = [hash = auth::sha256Hex(token)](db::ServerDatabase& d) {
            db::deleteSession(d, hash);
        };
        co_await _db.write(std::move(remove));
    }
    co_return noContent({{"Set-Cookie", cookie(kSessionCookie, "", 0)}});
}

}  // namespace quillaby::api
