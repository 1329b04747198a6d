/*
 * Answers the owner's API: sign-in and sign-out with session cookies, the full meter list and
 * meter changes, unit costs, the NetIDM list, remote access mode and viewer key, addresses, this
 * server's location and receivers. answer() maps path segments and method to a Route and returns
 * nothing for paths it does not own. It gates the rest: writes need a stored password, a live
 * session and the X-Requested-With header, and reads need a session. admit() runs on tunnel
 * requests and lets them in by viewer key, viewer cookie or session. Changes are written to the
 * database first, then copied into the shared OwnerState; password checks run on a one-thread
 * pool.
 */
#include "api/owner_routes.h"

#include <cmath>
#include <stdexcept>
#include <variant>

#include <boost/asio/co_spawn.hpp>

#include "api/receiver_routes.h"
#include "auth/password.h"
#include "db/async/async_database.h"
#include "db/owner_store.h"
#include "db/sqlite.h"
#include "meter/meter.h"
#include "util/integer.h"
#include "util/json/json_real.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

// Longest meter or address label, counted in code points by text().
constexpr std::size_t kMaxNameLength = 64;
// Longest street, city, state or zip.
constexpr std::size_t kMaxFieldLength = 128;
// Longest currency text among the unit costs.
constexpr std::size_t kMaxCurrencyLength = 8;
constexpr std::size_t kViewerKeyBytes = 16;     // 128 bits
// The database keeps only the SHA-256 hex of a session token; the raw token lives only in the
// cookie.
constexpr std::size_t kSessionTokenBytes = 32;  // 256 bits
// Meters heard in this many days count towards "how often heard".
constexpr std::int64_t kActivityDays = 7;

// A request body the owner's routes cannot take: answered 400 and nothing changes.
class BadRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Quotes a key for messages: name becomes 'name'.
std::string quotedKey(std::string_view key) {
    return "'" + std::string(key) + "'";
}

// Parsing with exceptions off turns bad JSON into a discarded value and so a BadRequest. Any key
// outside allowed is refused by name: with {"password"} allowed, {"password":"x","user":1} fails
// with "unknown key 'user'". An empty object passes.
Json parseObject(const std::string& body, std::initializer_list<std::string_view> allowed) {
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) throw BadRequest("the body is not valid JSON");
    if (!value.is_object()) throw BadRequest("the body must be a JSON object");
    for (const auto& [key, item] : value.items()) {
        bool known = false;
        for (std::string_view name : allowed) known = known || key == name;
        if (!known) throw BadRequest("unknown key " + quotedKey(key));
    }
    return value;
}

// Formats a real with appendJsonReal, both for messages and for unit costs stored as settings
// text.
std::string realText(double value) {
    std::string out;
    appendJsonReal(out, value);
    return out;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the code points of
// valid UTF-8: "é" is the bytes C3 A9, of which only C3 counts, so its length is 1.
std::size_t codePoints(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// A text of min to max characters without control characters.
std::string text(const Json& value, std::string_view key, std::size_t min, std::size_t max) {
    // The same message answers a wrong type and a wrong length.
    const std::string message = quotedKey(key) + " must be a text of " + std::to_string(min) +
                                " to " + std::to_string(max) + " characters";
    if (!value.is_string()) throw BadRequest(message);
    const auto& s = value.get_ref<const std::string&>();
    const std::size_t length = codePoints(s);
    if (length < min || length > max) throw BadRequest(message);
    // Checked byte by byte: bytes below 0x20 and DEL are refused, while every byte of a multibyte
    // character is 0x80 or more and passes.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F)
            throw BadRequest(quotedKey(key) + " must not hold control characters");
    }
    return s;
}

// A finite real within [low, high], or null.
std::optional<double> number(const Json& value, std::string_view key, double low, double high) {
    // Null is taken before the type check, so any such key can be cleared.
    if (value.is_null()) return std::nullopt;
    const std::string message = quotedKey(key) + " must be a number from " + realText(low) +
                                " to " + realText(high) + ", or null";
    if (!value.is_number()) throw BadRequest(message);
    const double v = value.get<double>();
    // Bounds are inclusive and NaN or infinities are refused: a lat of 90 passes, 90.5 fails.
    if (!std::isfinite(v) || v < low || v > high) throw BadRequest(message);
    return v;
}

std::optional<std::int64_t> integerOrNull(const Json& value, std::string_view key) {
    if (value.is_null()) return std::nullopt;
    // Only JSON integers pass, so 1.5 is refused; an unsigned value above INT64_MAX is refused
    // too, as the int64 result could not hold it.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX))
        throw BadRequest(quotedKey(key) + " must be an integer or null");
    return value.get<std::int64_t>();
}

std::string_view cookieValue(std::string_view header, std::string_view name) {
    // Splits on ';', strips leading spaces, and the first pair named exactly name followed by '='
    // wins: "a=1; sid=xyz" with name "sid" gives "xyz". Nothing found gives an empty view. The
    // result points into header, so it lives only as long as that text.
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

// Max-Age 0 makes the browser drop the cookie, which sign-out uses; HttpOnly keeps it from scripts
// and SameSite=Strict from cross-site requests.
std::string cookie(std::string_view name, std::string_view value, std::int64_t maxAge) {
    return std::string(name) + "=" + std::string(value) +
           "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" + std::to_string(maxAge);
}

// Seconds since the epoch by util::now(), the time handed to the session functions.
std::int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
}

Answer badRequest(std::string_view message) {
    return ApiRoutes::_error(400, message);
}

// 204 with an empty body; the headers carry Set-Cookie where a route needs it.
Answer noContent(std::vector<std::pair<std::string, std::string>> headers = {}) {
    Answer answer{204, {}};
    answer.headers = std::move(headers);
    return answer;
}

// The "address" and "unit_cost" keys are always null in this shape.
Json meterJson(const db::MeterRecord& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["ert_id"] = m.ertId;
    j["name"] = m.name;
    j["kind"] = m.kind;
    j["protocol"] = m.protocol;
    j["address_id"] = m.addressId ? Json(*m.addressId) : Json(nullptr);
    j["address"] = nullptr;
    j["added_at"] = m.addedAt;
    j["unit_cost"] = nullptr;
    j["hidden"] = m.hidden;
    return j;
}

Json optionalReal(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Unset coordinates are written as null.
Json addressJson(const db::AddressRecord& a) {
    Json j = Json::object();
    j["id"] = a.id;
    j["label"] = a.label;
    j["street"] = a.street;
    j["city"] = a.city;
    j["state"] = a.state;
    j["zip"] = a.zip;
    j["lat"] = optionalReal(a.lat);
    j["lng"] = optionalReal(a.lng);
    j["added_at"] = a.addedAt;
    return j;
}

// Applies the keys of an address body to a record; `creating` requires the label.
void applyAddress(const Json& body, db::AddressRecord& a, bool creating) {
    // A label is required only when creating; a PATCH may leave it out.
    if (creating && !body.contains("label")) throw BadRequest("'label' is required");
    for (const auto& [key, value] : body.items()) {
        if (key == "label") a.label = text(value, key, 1, kMaxNameLength);
        if (key == "street") a.street = text(value, key, 0, kMaxFieldLength);
        if (key == "city") a.city = text(value, key, 0, kMaxFieldLength);
        if (key == "state") a.state = text(value, key, 0, kMaxFieldLength);
        if (key == "zip") a.zip = text(value, key, 0, kMaxFieldLength);
        if (key == "lat") a.lat = number(value, key, -90, 90);
        if (key == "lng") a.lng = number(value, key, -180, 180);
    }
    // Checked on the record after all keys are applied, so a PATCH is judged with the stored
    // values. A record with lat 1 and lng 2 patched with {"lat":null} fails, and
    // {"lat":null,"lng":null} passes.
    if (a.lat.has_value() != a.lng.has_value())
        throw BadRequest("'lat' and 'lng' must be given together (or both null)");
}

// Removing a key that is not stored changes no rows and is no error.
void deleteSetting(db::ServerDatabase& d, std::string_view key) {
    db::Statement st(d.connection(), "DELETE FROM settings WHERE key=?");
    st.bindAll(key);
    st.run();
}

// The keys an address body may hold, for both POST and PATCH.
const std::initializer_list<std::string_view> kAddressKeys = {"label", "street", "city", "state",
                                                              "zip",   "lat",    "lng"};

}  // namespace

// Without a shared state in the context a private one is made, so _state is never null; password
// checks get a pool of one thread.
OwnerRoutes::OwnerRoutes(db::AsyncDatabase& database, OwnerContext context)
    : _db(database),
      _state(context.state ? std::move(context.state) : std::make_shared<OwnerState>()),
      _hooks(std::move(context.hooks)),
      _limiter(_hooks.limiterClock),
      _hashPool(std::make_unique<asio::thread_pool>(1)) {}

// Stopping and joining waits for a running hash job, so none outlives the routes.
OwnerRoutes::~OwnerRoutes() {
    _hashPool->stop();
    _hashPool->join();
}

awaitable<void> loadOwnerState(db::AsyncDatabase& database, OwnerState& state) {
    struct Loaded {
        std::set<std::int64_t> hidden;
        std::optional<std::string> mode;
        std::optional<std::string> key;
    };
    auto load = [](db::ServerDatabase& d) {
        return Loaded{db::hiddenErtIds(d), d.getSetting(kRemoteAccessKey),
                      d.getSetting(kViewerKeyKey)};
    };
    Loaded loaded = co_await database.read(std::move(load));
    if (state.loaded) co_return;  // another request got there first
    state.hidden = std::move(loaded.hidden);
    state.viewerKey = loaded.key.value_or("");
    // Private only with a key to let the owner's viewers in; any other text is open.
    state.remoteAccess = loaded.mode == "private" && !state.viewerKey.empty()
                             ? RemoteAccess::private_
                             : RemoteAccess::open;
    state.loaded = true;
}

std::string viewerUrl(const OwnerState& state, const std::string& publicUrl) {
    if (state.remoteAccess == RemoteAccess::open) return publicUrl + "/";
    return publicUrl + "/k/" + state.viewerKey + "/";
}

awaitable<void> OwnerRoutes::ensureLoaded() {
    // Loads at most once per state object, on the first request that needs it.
    if (!_state->loaded) co_await loadOwnerState(_db, *_state);
}

awaitable<ApiRoutes::Admission> OwnerRoutes::admit(Request& request) {
    ApiRoutes::Admission admission;
    // Requests not from the tunnel, and all requests while access is open, get the default
    // Admission untouched.
    if (!request.viaTunnel) co_return admission;
    co_await ensureLoaded();
    if (_state->remoteAccess == RemoteAccess::open) co_return admission;
    const std::string& key = _state->viewerKey;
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
        const auto end = rest.find_first_of("/?");
        const std::string_view given = rest.substr(0, end);
        // constantTimeEqual keeps the time of the comparison from depending on how much of the key
        // matched.
        if (auth::constantTimeEqual(given, key)) {
            // The key is cut out of the target before routing: "/k/KEY/x?y" becomes "/x?y",
            // "/k/KEY?y" becomes "/?y" and "/k/KEY" becomes "/".
            std::string remainder(end == std::string_view::npos ? "" : rest.substr(end));
            if (remainder.empty() || remainder.front() == '?') remainder.insert(0, "/");
            request.target = remainder;
            // The page at the viewer URL asks for its files and data by absolute paths; the
            // key rides along with them in this cookie, which only this origin gets.
            admission.headers.emplace_back("Set-Cookie",
                                           cookie(kViewerCookie, key, kSessionIdle.count()));
            co_return admission;
        }
    }
    // Without the key in the path, the viewer cookie or an owner session still lets the request
    // in.
    if (auth::constantTimeEqual(cookieValue(request.cookie, kViewerCookie), key))
        co_return admission;
    try {
        if (co_await _hasSession(request)) co_return admission;
    } catch (const std::exception&) {
        // Unknown: refused, like any other stranger.
    }
    admission.admitted = false;
    co_return admission;
}

awaitable<bool> OwnerRoutes::_hasSession(const Request& request) {
    // An absent session cookie is answered false without a database query.
    const std::string_view token = cookieValue(request.cookie, kSessionCookie);
    if (token.empty()) co_return false;
    // Runs as a write job; touchSession is given the token's SHA-256 hex, the current time and the
    // idle limit, and its bool is the answer.
    auto touch = [hash = auth::sha256Hex(token), now = unixSeconds()](db::ServerDatabase& d) {
        return db::touchSession(d, hash, now, kSessionIdle);
    };
    co_return co_await _db.write(std::move(touch));
}

// Checks in order: no stored password gives 403, no live session 401, a missing header 403;
// nullopt lets the write go ahead.
awaitable<std::optional<Answer>> OwnerRoutes::_refuseWrite(const Request& request) {
    auto read = [](db::ServerDatabase& d) { return d.getSetting(db::kPasswordHashKey); };
    const auto stored = co_await _db.read(std::move(read));
    if (!stored || stored->empty()) co_return ApiRoutes::_error(403, kNoPassword);
    if (!co_await _hasSession(request)) co_return ApiRoutes::_error(401, "sign in first");
    if (request.requestedWith != "quillaby")
        co_return ApiRoutes::_error(403, "a write needs the header X-Requested-With: quillaby");
    co_return std::nullopt;
}

awaitable<std::optional<Answer>> OwnerRoutes::answer(const Request& request, const Target& target) {
    const auto& s = target.segments;
    const std::string& m = request.method;
    const bool write = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
    // An empty part matches any one segment, and the lengths must match: {"api","meters",""}
    // matches /api/meters/123 but not /api/meters or /api/meters/1/x.
    auto is = [&s](std::initializer_list<std::string_view> path) {
        if (s.size() != path.size()) return false;
        std::size_t i = 0;
        for (std::string_view part : path) {
            if (!part.empty() && s[i] != part) return false;
            ++i;
        }
        return true;
    };
    enum class Route {
        none,
        session,
        meters,
        meter,
        unitCosts,
        netIdm,
        remoteAccess,
        remoteKey,
        remoteQr,
        addresses,
        address,
        location,
        receivers,
        receiver
    };
    Route route = Route::none;
    // Paths these conditions leave out, such as /api/meters without hidden=1, a GET of unit costs
    // or a meter request other than PATCH, stay Route::none.
    if (is({"api", "session"}))
        route = Route::session;
    else if (is({"api", "meters"}) && target.param("hidden") == "1")
        route = Route::meters;
    else if (is({"api", "meters", ""}) && m == "PATCH")
        route = Route::meter;
    else if (is({"api", "settings", "unit_costs"}) && write)
        route = Route::unitCosts;
    else if (is({"api", "settings", "netidm_meters"}))
        route = Route::netIdm;
    else if (is({"api", "settings", "remote_access"}))
        route = Route::remoteAccess;
    else if (is({"api", "settings", "remote_access", "key"}))
        route = Route::remoteKey;
    else if (is({"api", "settings", "remote_access", "qr.svg"}))
        route = Route::remoteQr;
    else if (is({"api", "addresses"}))
        route = Route::addresses;
    else if (is({"api", "addresses", ""}))
        route = Route::address;
    else if (is({"api", "location"}))
        route = Route::location;
    else if (is({"api", "receivers"}))
        route = Route::receivers;
    else if (is({"api", "receivers", ""}) && m == "PATCH")
        route = Route::receiver;
    // nullopt tells the caller these routes do not own the path, so another handler may answer it.
    if (route == Route::none) co_return std::nullopt;

    // Session routes skip the gate below so a signed-out owner can sign in and read the session
    // state.
    if (route == Route::session) {
        if (m == "POST") co_return co_await _signIn(request);
        if (m == "DELETE") co_return co_await _signOut(request);
        co_return co_await _session(request);
    }
    try {
        // Writes go through _refuseWrite. Reads need a session, except remote access, whose GET
        // answers anybody but shows the URL only to a session.
        if (write) {
            if (auto refused = co_await _refuseWrite(request)) co_return std::move(*refused);
        } else if (route != Route::remoteAccess && !co_await _hasSession(request)) {
            co_return ApiRoutes::_error(401, "sign in first");
        }
        switch (route) {
            case Route::meters:
                co_return co_await _allMeters();
            case Route::meter:
                co_return co_await _patchMeter(request, s[2]);
            case Route::unitCosts:
                co_return co_await _putUnitCosts(request);
            case Route::netIdm:
                co_return co_await _netIdm(request);
            case Route::remoteAccess: {
                // A write here has already passed _refuseWrite and so holds a session; a read has
                // to ask.
                bool signedIn = write;
                if (!signedIn) signedIn = co_await _hasSession(request);
                co_return co_await _remoteAccess(request, signedIn);
            }
            case Route::remoteKey:
                // A GET of the key route breaks out to 405.
                if (!write) break;
                co_return co_await _regenerateKey();
            case Route::remoteQr:
                co_return co_await _qrCode();
            case Route::addresses:
                co_return co_await _addresses(request);
            case Route::address:
                co_return co_await _address(request, s[2]);
            case Route::location:
                co_return co_await _location();
            case Route::receivers:
                // A write to the receiver list breaks out to 405.
                if (write) break;
                co_return co_await receiversAnswer(_db, _listedMeters());
            case Route::receiver:
                co_return co_await renameReceiverAnswer(_db, s[2], request.body, _listedMeters());
            default:
                break;
        }
    } catch (const BadRequest& e) {
        co_return badRequest(e.what());
    }
    co_return ApiRoutes::_error(405, "method not allowed");
}

awaitable<Answer> OwnerRoutes::_session(const Request& request) {
    auto read = [](db::ServerDatabase& d) { return d.getSetting(db::kPasswordHashKey); };
    const auto stored = co_await _db.read(std::move(read));
    const bool signedIn = co_await _hasSession(request);
    Json j = Json::object();
    // password_set is false when the setting is missing or empty.
    j["password_set"] = stored.has_value() && !stored->empty();
    j["signed_in"] = signedIn;
    co_return ApiRoutes::_json(j);
}

awaitable<Answer> OwnerRoutes::_signIn(const Request& request) {
    std::string password;
    // Parse errors are caught here because the session routes sit outside answer()'s try.
    try {
        const Json body = parseObject(request.body, {"password"});
        if (!body.contains("password") || !body["password"].is_string())
            throw BadRequest("'password' must be a text");
        password = body["password"].get<std::string>();
    } catch (const BadRequest& e) {
        co_return badRequest(e.what());
    }
    auto read = [](db::ServerDatabase& d) { return d.getSetting(db::kPasswordHashKey); };
    const auto stored = co_await _db.read(std::move(read));
    if (!stored || stored->empty()) co_return ApiRoutes::_error(403, kNoPassword);
    // While sign-ins are blocked the limiter gives the wait, answered 429 with Retry-After in
    // seconds before the password is looked at.
    if (const auto wait = _limiter.begin()) {
        Answer answer = ApiRoutes::_error(
            429, "too many failed sign-ins; try again in " + std::to_string(wait->count()) + " s");
        answer.headers.emplace_back("Retry-After", std::to_string(wait->count()));
        co_return answer;
    }
    bool matches = false;
    try {
        // Password and hash are copied into the job, and verification runs on _hashPool so the
        // hash does not hold up the event loop.
        auto check = [password, hash = *stored]() -> awaitable<bool> {
            co_return auth::verifyPassword(password, hash);
        };
        matches = co_await asio::co_spawn(_hashPool->get_executor(), check(), asio::use_awaitable);
    } catch (...) {
        // A check that throws still counts as a failed sign-in before the exception is passed on.
        _limiter.failed();
        throw;
    }
    if (!matches) {
        _limiter.failed();
        co_return ApiRoutes::_error(401, "wrong password");
    }
    _limiter.succeeded();
    const std::string token = auth::randomToken(kSessionTokenBytes);
    // The password may have changed while it was checked: then the session is not opened.
    auto open = [hash = auth::sha256Hex(token), checked = *stored,
                 now = unixSeconds()](db::ServerDatabase& d) {
        // The immediate transaction takes the write lock before the hash is read again, so no
        // password change can land between that check and the insert.
        db::Transaction transaction(d.connection(), db::Transaction::Behavior::immediate);
        if (d.getSetting(db::kPasswordHashKey) != checked) return false;
        db::insertSession(d, hash, now);
        transaction.commit();
        return true;
    };
    if (!co_await _db.write(std::move(open)))
        co_return ApiRoutes::_error(401, "the password has just changed; sign in again");
    // The raw token goes only to the browser, with the idle limit as its Max-Age.
    co_return noContent({{"Set-Cookie", cookie(kSessionCookie, token, kSessionIdle.count())}});
}

awaitable<Answer> OwnerRoutes::_signOut(const Request& request) {
    const std::string_view token = cookieValue(request.cookie, kSessionCookie);
    if (!token.empty()) {
        auto remove = [hash = auth::sha256Hex(token)](db::ServerDatabase& d) {
            db::deleteSession(d, hash);
        };
        co_await _db.write(std::move(remove));
    }
    // The cookie is cleared with Max-Age 0 even when there was no token or no such session.
    co_return noContent({{"Set-Cookie", cookie(kSessionCookie, "", 0)}});
}

awaitable<Answer> OwnerRoutes::_allMeters() {
    struct Listing {
        std::vector<db::MeterRecord> meters;
        std::map<std::int64_t, db::MeterActivity> activity;
    };
    auto list = [](db::ServerDatabase& d) {
        // Only the kActivityDays window is asked for here.
        return Listing{d.allMeters(), db::meterActivity(d, util::daysAgoText(kActivityDays))};
    };
    const Listing listing = co_await _db.read(std::move(list));
    Json out = Json::array();
    for (const auto& m : listing.meters) {
        Json j = meterJson(m);
        const auto found = listing.activity.find(m.id);
        const db::MeterActivity none;
        // A meter with no entry in the activity map gets a default MeterActivity.
        const db::MeterActivity& a = found == listing.activity.end() ? none : found->second;
        j["heard_7d"] = a.heard;
        j["last_consumption"] = a.lastConsumption ? Json(*a.lastConsumption) : Json(nullptr);
        j["last_seen"] = a.lastSeen ? Json(*a.lastSeen) : Json(nullptr);
        out.push_back(std::move(j));
    }
    co_return ApiRoutes::_json(out);
}

awaitable<Answer> OwnerRoutes::_patchMeter(const Request& request, std::string_view ertText) {
    const auto ertId = util::parseInteger(ertText);
    if (!ertId) co_return ApiRoutes::_error(400, "invalid ert_id");
    // A BadRequest from here or from the loop below is caught in answer() and becomes 400; nothing
    // has been written by then.
    const Json body = parseObject(request.body, {"name", "kind", "hidden", "address_id"});
    struct Patch {
        std::optional<std::string> name;
        std::optional<std::string> kind;
        std::optional<bool> hidden;
        // Two levels: an empty outer value means the key was absent and the address is left alone.
        // {"address_id":null} sets the outer value with an empty inner one, which unlinks the
        // meter and skips the existence check below.
        std::optional<std::optional<std::int64_t>> addressId;
    } patch;
    for (const auto& [key, value] : body.items()) {
        if (key == "name") patch.name = text(value, key, 1, kMaxNameLength);
        if (key == "kind") {
            const std::string kind = value.is_string() ? value.get<std::string>() : "";
            if (kind != "electric" && kind != "gas" && kind != "water" && kind != "unknown")
                throw BadRequest("'kind' must be one of electric, gas, water, unknown");
            patch.kind = kind;
        }
        if (key == "hidden") {
            if (!value.is_boolean()) throw BadRequest("'hidden' must be true or false");
            patch.hidden = value.get<bool>();
        }
        if (key == "address_id") patch.addressId = integerOrNull(value, key);
    }
    using Result = std::variant<db::MeterRecord, Answer>;
    // Refusals found inside the job come back as an Answer in the variant, and the meter
    // otherwise.
    auto apply = [patch, ert = *ertId](db::ServerDatabase& d) -> Result {
        // The immediate transaction keeps other writes out between reading the meter, checking the
        // address and updating.
        db::Transaction transaction(d.connection(), db::Transaction::Behavior::immediate);
        auto meter = db::meterByErtId(d, ert);
        if (!meter) return ApiRoutes::_error(404, "no meter with ert_id " + std::to_string(ert));
        if (patch.addressId && *patch.addressId && !db::addressById(d, **patch.addressId))
            return ApiRoutes::_error(400,
                                     "no address with id " + std::to_string(**patch.addressId));
        if (patch.name) meter->name = *patch.name;
        if (patch.kind) meter->kind = *patch.kind;
        if (patch.hidden) meter->hidden = *patch.hidden;
        if (patch.addressId) meter->addressId = *patch.addressId;
        db::updateMeter(d, *meter);
        transaction.commit();
        return *meter;
    };
    Result result = co_await _db.write(std::move(apply));
    if (auto* refused = std::get_if<Answer>(&result)) co_return std::move(*refused);
    const auto& meter = std::get<db::MeterRecord>(result);
    // The in-memory hidden set is changed only after the write, to follow the stored flag either
    // way.
    if (meter.hidden) {
        _state->hidden.insert(meter.ertId);
    } else {
        _state->hidden.erase(meter.ertId);
    }
    co_return ApiRoutes::_json(meterJson(meter));
}

awaitable<Answer> OwnerRoutes::_putUnitCosts(const Request& request) {
    // Only PUT is taken; the other write methods get 405.
    if (request.method != "PUT") co_return ApiRoutes::_error(405, "method not allowed");
    const Json body = parseObject(request.body, {"electric", "gas", "water", "currency"});
    // key -> new text, or nullopt to remove
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    for (const auto& [key, value] : body.items()) {
        // A null currency removes the setting; otherwise it must be a text of 1 to 8 code points.
        if (key == "currency") {
            if (value.is_null()) {
                changes.emplace_back(std::string(kCurrencyKey), std::nullopt);
            } else {
                changes.emplace_back(std::string(kCurrencyKey),
                                     text(value, key, 1, kMaxCurrencyLength));
            }
            continue;
        }
        // The other keys (electric, gas, water) are costs from 0 to 1e9 stored as "unit_cost_"
        // plus the key, as realText gives them; null deletes. {"gas":1.25,"currency":null} sets
        // unit_cost_gas and removes the currency.
        const auto cost = number(value, key, 0, 1e9);
        changes.emplace_back("unit_cost_" + key,
                             cost ? std::optional(realText(*cost)) : std::nullopt);
    }
    // All changes go in one transaction, and the answer is built in the same job, so it shows the
    // values just stored.
    auto store = [changes](db::ServerDatabase& d) {
        db::Transaction transaction(d.connection(), db::Transaction::Behavior::immediate);
        for (const auto& [key, value] : changes) {
            if (value) {
                d.setSetting(key, *value);
            } else {
                deleteSetting(d, key);
            }
        }
        transaction.commit();
        return ApiRoutes::_unitCostsRoute(d);
    };
    co_return co_await _db.write(std::move(store));
}

awaitable<Answer> OwnerRoutes::_netIdm(const Request& request) {
    if (request.method == "PUT") {
        // Parsed directly rather than with parseObject, as this body is an array.
        const Json body = Json::parse(request.body, nullptr, false);
        if (body.is_discarded()) throw BadRequest("the body is not valid JSON");
        const std::string message =
            "the body must be a list of ERT ids (integers from 0 to 4294967295)";
        if (!body.is_array()) throw BadRequest(message);
        std::set<std::int64_t> ids;
        // Values outside 0 to 0xFFFFFFFF are refused. The set drops duplicates and sorts, so
        // [5,3,5] is stored as "3,5" and answered [3,5].
        for (const auto& item : body) {
            if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
                item.get<std::int64_t>() > 0xFFFFFFFFll)
                throw BadRequest(message);
            ids.insert(item.get<std::int64_t>());
        }
        std::string stored;
        for (auto id : ids) stored += (stored.empty() ? "" : ",") + std::to_string(id);
        auto store = [stored](db::ServerDatabase& d) { d.setSetting(kNetIdmKey, stored); };
        co_await _db.write(std::move(store));
        // The hook hears of the new set only after it is stored.
        if (_hooks.netIdmChanged) _hooks.netIdmChanged(ids);
        co_return ApiRoutes::_json(Json(ids));
    }
    if (request.method != "GET" && request.method != "HEAD")
        co_return ApiRoutes::_error(405, "method not allowed");
    auto read = [](db::ServerDatabase& d) { return d.getSetting(kNetIdmKey); };
    const auto setting = co_await _db.read(std::move(read));
    // A missing setting is parsed as the empty text.
    co_return ApiRoutes::_json(Json(meter::parseMeterIdList(setting.value_or(""))));
}

std::set<std::int64_t> OwnerRoutes::_listedMeters() const {
    // No hook gives an empty set.
    return _hooks.listedMeters ? _hooks.listedMeters() : std::set<std::int64_t>{};
}

std::optional<std::string> OwnerRoutes::_viewerUrl() const {
    // None when the hook is empty or gives no base URL.
    const auto base = _hooks.tunnelUrl ? _hooks.tunnelUrl() : std::nullopt;
    if (!base) return std::nullopt;
    return viewerUrl(*_state, *base);
}

Json OwnerRoutes::_remoteAccessJson(bool signedIn) const {
    Json j = Json::object();
    j["mode"] = _state->remoteAccess == RemoteAccess::open ? "open" : "private";
    // The URL goes only to a session; anybody else learns just the mode.
    if (signedIn) {
        const auto url = _viewerUrl();
        j["url"] = url ? Json(*url) : Json(nullptr);
    }
    return j;
}

// Mode and key are written in one transaction, and memory changes only after the write returns, so
// a failed write leaves the old mode and key in place.
awaitable<void> OwnerRoutes::_storeRemoteAccess(RemoteAccess mode, std::string key) {
    auto store = [mode, key](db::ServerDatabase& d) {
        db::Transaction transaction(d.connection(), db::Transaction::Behavior::immediate);
        d.setSetting(kRemoteAccessKey, mode == RemoteAccess::open ? "open" : "private");
        d.setSetting(kViewerKeyKey, key);
        transaction.commit();
    };
    co_await _db.write(std::move(store));
    _state->remoteAccess = mode;
    _state->viewerKey = std::move(key);
}

awaitable<Answer> OwnerRoutes::_remoteAccess(const Request& request, bool signedIn) {
    co_await ensureLoaded();
    if (request.method == "PUT") {
        // A missing or non-string mode becomes the empty text and fails the check below.
        const Json body = parseObject(request.body, {"mode"});
        const std::string mode = body.contains("mode") && body["mode"].is_string()
                                     ? body["mode"].get<std::string>()
                                     : "";
        if (mode != "open" && mode != "private")
            throw BadRequest("'mode' must be \"open\" or \"private\"");
        // An existing key is kept across mode changes; a PUT of either mode makes one when none is
        // stored.
        std::string key = _state->viewerKey;
        if (key.empty()) key = auth::randomToken(kViewerKeyBytes);
        co_await _storeRemoteAccess(mode == "open" ? RemoteAccess::open : RemoteAccess::private_,
                                    std::move(key));
    } else if (request.method != "GET" && request.method != "HEAD") {
        co_return ApiRoutes::_error(405, "method not allowed");
    }
    co_return ApiRoutes::_json(_remoteAccessJson(signedIn));
}

awaitable<Answer> OwnerRoutes::_regenerateKey() {
    co_await ensureLoaded();
    // The mode stays as it is; the old key in viewer URLs and cookies stops matching in admit.
    co_await _storeRemoteAccess(_state->remoteAccess, auth::randomToken(kViewerKeyBytes));
    co_return ApiRoutes::_json(_remoteAccessJson(true));
}

awaitable<Answer> OwnerRoutes::_qrCode() {
    co_await ensureLoaded();
    const auto url = _viewerUrl();
    // 404 when there is no tunnel URL, no QR hook, or the hook draws nothing.
    if (!url || !_hooks.qrSvg) co_return ApiRoutes::_error(404, "the tunnel is not active");
    std::string svg = _hooks.qrSvg(*url);
    if (svg.empty()) co_return ApiRoutes::_error(404, "the tunnel is not active");
    Answer answer{200, std::move(svg), "image/svg+xml"};
    // no-store keeps the image, which may hold the viewer key, out of caches.
    answer.headers.emplace_back("Cache-Control", "no-store");
    co_return answer;
}

awaitable<Answer> OwnerRoutes::_location() {
    std::optional<Place> place;
    // Without a locate hook, place stays empty and the answer is 503.
    if (_hooks.locate) place = co_await _hooks.locate();
    if (!place)
        co_return ApiRoutes::_error(
            503, "this server's location is not known (IP geolocation failed or weather is off)");
    Json j = Json::object();
    j["city"] = place->city;
    j["state"] = place->state;
    j["lat"] = place->lat;
    j["lng"] = place->lng;
    co_return ApiRoutes::_json(j);
}

awaitable<Answer> OwnerRoutes::_addresses(const Request& request) {
    if (request.method == "POST") {
        const Json body = parseObject(request.body, kAddressKeys);
        db::AddressRecord address;
        // creating is true, so a missing label is refused.
        applyAddress(body, address, true);
        auto insert = [address](db::ServerDatabase& d) {
            const auto id = db::insertAddressRecord(d, address);
            // The record is read back after the insert, so the answer is the address as stored, id
            // included.
            return *db::addressById(d, id);
        };
        const db::AddressRecord stored = co_await _db.write(std::move(insert));
        // The weather hook runs only for an address with coordinates; applyAddress ensures lng
        // comes with lat.
        if (stored.lat && _hooks.addressChanged) _hooks.addressChanged(stored.id);
        Answer answer = ApiRoutes::_json(addressJson(stored));
        // 201 marks the new address.
        answer.status = 201;
        co_return answer;
    }
    if (request.method != "GET" && request.method != "HEAD")
        co_return ApiRoutes::_error(405, "method not allowed");
    auto list = [](db::ServerDatabase& d) { return db::allAddresses(d); };
    const auto rows = co_await _db.read(std::move(list));
    Json out = Json::array();
    for (const auto& a : rows) out.push_back(addressJson(a));
    co_return ApiRoutes::_json(out);
}

awaitable<Answer> OwnerRoutes::_address(const Request& request, std::string_view idText) {
    const auto id = util::parseInteger(idText);
    if (!id) co_return ApiRoutes::_error(400, "invalid address id");
    const std::string notFound = "no address with id " + std::to_string(*id);
    if (request.method == "DELETE") {
        // deleteAddress gives false when no row matched, answered 404.
        auto remove = [id = *id](db::ServerDatabase& d) { return db::deleteAddress(d, id); };
        if (!co_await _db.write(std::move(remove))) co_return ApiRoutes::_error(404, notFound);
        co_return noContent();
    }
    if (request.method == "PATCH") {
        // Keys are checked before the job; values are applied inside it, against the stored
        // record.
        const Json body = parseObject(request.body, kAddressKeys);
        using Result = std::variant<db::AddressRecord, BadRequest, bool>;
        // A BadRequest from applyAddress is caught inside the job and returned, and false means no
        // such address; both return before commit.
        auto apply = [body, id = *id](db::ServerDatabase& d) -> Result {
            db::Transaction transaction(d.connection(), db::Transaction::Behavior::immediate);
            auto address = db::addressById(d, id);
            if (!address) return false;
            try {
                applyAddress(body, *address, false);
            } catch (const BadRequest& e) {
                return e;
            }
            db::updateAddress(d, *address);
            transaction.commit();
            return *address;
        };
        Result result = co_await _db.write(std::move(apply));
        if (std::holds_alternative<bool>(result)) co_return ApiRoutes::_error(404, notFound);
        // The BadRequest is thrown again outside the job, where answer() turns it into 400.
        if (auto* bad = std::get_if<BadRequest>(&result)) throw *bad;
        const auto& address = std::get<db::AddressRecord>(result);
        if (address.lat && _hooks.addressChanged) _hooks.addressChanged(address.id);
        co_return ApiRoutes::_json(addressJson(address));
    }
    if (request.method != "GET" && request.method != "HEAD")
        co_return ApiRoutes::_error(405, "method not allowed");
    // GET and HEAD read the one address.
    auto read = [id = *id](db::ServerDatabase& d) { return db::addressById(d, id); };
    const auto address = co_await _db.read(std::move(read));
    if (!address) co_return ApiRoutes::_error(404, notFound);
    co_return ApiRoutes::_json(addressJson(*address));
}

}  // namespace quillaby::api
