#include "api/api_routes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "api/owner_routes.h"
#include "db/async/async_database.h"
#include "db/server_database.h"
#include "util/integer.h"
#include "util/repeated_lines.h"

namespace quillaby::api {
namespace {

constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kDefaultDays = 30;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the run of decimal digits at the start of text.
std::size_t digitRun(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && isDigit(text[n])) ++n;
    return n;
}

// sign? (digits ("." digits?)? | "." digits) ([eE] sign? digits)?
bool isRealNumberText(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    std::size_t mantissaDigits = digitRun(text);
    text.remove_prefix(mantissaDigits);
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        const std::size_t fraction = digitRun(text);
        mantissaDigits += fraction;
        text.remove_prefix(fraction);
    }
    if (mantissaDigits == 0) return false;
    if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
        const std::size_t exponent = digitRun(text);
        if (exponent == 0) return false;
        text.remove_prefix(exponent);
    }
    return text.empty();
}

std::int64_t integerOr(std::optional<std::string_view> text, std::int64_t fallback) {
    if (!text) return fallback;
    return util::parseInteger(*text).value_or(fallback);
}

std::string describeCurrentException(std::string& trace) {
    try {
        throw;
    } catch (const std::exception& e) {
        trace = "    exception of type " + boost::core::demangle(typeid(e).name());
        return e.what();
    } catch (...) {
        trace = "    exception of a type that is not std::exception";
        return "unknown error";
    }
}

// Where a long list goes on: the piece that ends there and the key of its last record.
// `first` until the piece that opens the list has been written.
struct ReadingCursor {
    std::int64_t meterId = 0;
    std::optional<db::ReadingKey> after;
    std::int64_t remaining = 0;  // readings the request may still get
    bool first = true;
};

struct MeterCursor {
    std::optional<db::MeterKey> after;
    bool first = true;
};

// Opens the list in its first piece, goes on after the previous piece's records otherwise,
// and closes it in the piece that has no records after it. One record more than the piece
// takes is read to tell whether the list goes on, so that a list of exactly one piece is
// answered whole.
AnswerTail::Piece nextPiece(db::ServerDatabase& db, ReadingCursor& cursor) {
    const std::int64_t wanted = std::min(cursor.remaining, kReadingsPerPiece);
    auto rows = db.readingsAfter(cursor.meterId, cursor.after,
                                 cursor.remaining > wanted ? wanted + 1 : wanted);
    const bool more = static_cast<std::int64_t>(rows.size()) > wanted;
    if (more) rows.pop_back();
    JsonWriter out;
    out.reserve(rows.size() * 80 + 2);
    if (cursor.first)
        out.beginArray();
    else
        out.continueList();
    for (const db::ReadingRow& row : rows) {
        const db::ReadingRecord& r = row.reading;
        out.beginObject()
            .field("consumption", r.consumption)
            .field("timestamp", r.timestamp)
            .field("protocol", r.protocol)
            .endObject();
    }
    if (!more) out.endArray();
    cursor.first = false;
    cursor.remaining -= static_cast<std::int64_t>(rows.size());
    if (!rows.empty()) cursor.after = std::move(rows.back().key);
    return {out.take(), !more};
}

AnswerTail::Piece nextPiece(db::ServerDatabase& db, MeterCursor& cursor) {
    auto meters = db.visibleMetersAfter(cursor.after, kMetersPerPiece + 1);
    const bool more = static_cast<std::int64_t>(meters.size()) > kMetersPerPiece;
    if (more) meters.pop_back();
    JsonWriter out;
    out.reserve(meters.size() * 192 + 2);
    if (cursor.first)
        out.beginArray();
    else
        out.continueList();
    for (const auto& m : meters) {
        out.beginObject()
            .field("id", m.id)
            .field("ert_id", m.ertId)
            .field("name", m.name)
            .field("kind", m.kind)
            .field("protocol", m.protocol)
            .field("address_id", m.addressId)
            .field("address", nullptr)
            .field("added_at", m.addedAt)
            .field("unit_cost", nullptr)
            .endObject();
    }
    if (!more) out.endArray();
    cursor.first = false;
    if (!meters.empty()) cursor.after = db::MeterKey{meters.back().addedAt, meters.back().id};
    return {out.take(), !more};
}

// The pieces after the first, each read by a job of its own from where the last one ended.
template <typename Cursor>
class ListTail : public AnswerTail {
  public:
    ListTail(db::AsyncDatabase& database, Cursor cursor)
        : _db(database), _cursor(std::move(cursor)) {}

    awaitable<Piece> next() override {
        auto job = [cursor = _cursor](db::ServerDatabase& d) mutable {
            Piece piece = nextPiece(d, cursor);
            return std::pair(std::move(piece), std::move(cursor));
        };
        auto [piece, cursor] = co_await _db.read(std::move(job));
        _cursor = std::move(cursor);
        co_return std::move(piece);
    }

  private:
    db::AsyncDatabase& _db;
    Cursor _cursor;
};

// The first piece, read in the route's own job, and the way to the rest.
template <typename Cursor>
Answer listAnswer(db::ServerDatabase& db, db::AsyncDatabase& async, Cursor cursor) {
    AnswerTail::Piece first = nextPiece(db, cursor);
    Answer answer{200, std::move(first.text)};
    if (!first.last) answer.rest = std::make_unique<ListTail<Cursor>>(async, std::move(cursor));
    return answer;
}

}  // namespace

void reportApiError(std::string_view text, std::string_view trace) {
    // A client can repeat a failing request as fast as it likes.
    util::stderrLines().report("API error: " + std::string(text), trace);
}

ApiRoutes::ApiRoutes(db::AsyncDatabase& database, const meter::RecentList& recent,
                     std::int64_t maxReadings, StatusPages status, OwnerContext owner)
    : _db(database),
      _recent(recent),
      _maxReadings(maxReadings),
      _status(std::move(status)),
      _owner(std::make_unique<OwnerRoutes>(database, std::move(owner))) {}

void ApiRoutes::close() {
    _owner->close();
}

ApiRoutes::~ApiRoutes() = default;

std::optional<double> ApiRoutes::_parseDouble(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (!isRealNumberText(digits)) throw ApiError("invalid number");
    // from_chars takes no leading plus.
    if (digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value))
        throw ApiError("invalid number");
    return value;
}

std::optional<double> ApiRoutes::_storedUnitCost(std::string_view key,
                                                 const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return _parseDouble(*text);
    } catch (const ApiError&) {
        // Read connections answer side by side; the warning is still given once.
        static std::mutex warnedMutex;
        static std::set<std::pair<std::string, std::string>> warned;
        std::lock_guard lock(warnedMutex);
        if (warned.emplace(std::string(key), *text).second) {
            std::cerr << "Warning: setting '" + std::string(key) +
                             "' is not a finite number; it is treated as no price\n"
                      << std::flush;
        }
        return std::nullopt;
    }
}

awaitable<Answer> ApiRoutes::answer(std::string method, std::string target) {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    co_return co_await answer(std::move(request));
}

awaitable<ApiRoutes::Admission> ApiRoutes::admit(Request& request) {
    try {
        co_return co_await _owner->admit(request);
    } catch (const std::exception& e) {
        reportApiError(e.what(), "    while checking remote access");
    }
    co_return Admission{false, {}};
}

awaitable<void> ApiRoutes::_loadHostId() {
    if (!_hostId)
        _hostId = co_await _db.read([](db::ServerDatabase& d) { return d.ensureHostId(); });
}

awaitable<void> ApiRoutes::prepare() {
    try {
        co_await _loadHostId();
        co_await _owner->ensureLoaded();
    } catch (const std::exception&) {
        // A database that cannot answer now is reported by the requests that need it.
    }
}

awaitable<Answer> ApiRoutes::answer(Request request) {
    if (request.method == "OPTIONS") co_return Answer{204, {}};
    std::string trace;
    std::string text;
    try {
        Target target = parseTarget(request.target);
        co_await _owner->ensureLoaded();
        if (auto owned = co_await _owner->answer(request, target)) co_return std::move(*owned);
        co_return co_await _handle(std::move(target));
    } catch (...) {
        text = describeCurrentException(trace);
    }
    reportApiError(text, trace);
    co_return _error(500, text);
}

awaitable<Answer> ApiRoutes::_handle(Target target) {
    const auto& s = target.segments;
    if (s.size() == 2 && s[0] == "api" && s[1] == "status") {
        if (_status.json) co_return Answer{200, _status.json()};
    }
    if (s.size() == 2 && s[0] == "api" && s[1] == "alerts") {
        if (_status.alerts) co_return Answer{200, _status.alerts()};
    }
    if (s.size() == 1 && s[0] == "metrics") {
        if (_status.metrics) co_return Answer{200, _status.metrics(), kMetricsContentType};
    }
    if (s.empty() || (s.size() == 1 && s[0] == "health") ||
        (s.size() == 2 && s[0] == "api" && s[1] == "health")) {
        co_await _loadHostId();
        co_return _health(*_hostId);
    }
    // Answered from memory, like the health object: the host id is made once (start-up
    // already has) and a trip to a read connection would cost more than the answer.
    if (s.size() == 2 && s[0] == "api" && s[1] == "recent") {
        co_await _loadHostId();
        co_return _recentList();
    }
    // Everything else reads the database: route and queries run as one job.
    // The long lists only keep the database object to read their later pieces with; the
    // job itself touches nothing but `d`.
    auto route = [target = std::move(target), maxReadings = _maxReadings,
                  &async = _db](db::ServerDatabase& d) {
        d.ensureHostId();
        const auto& seg = target.segments;
        if (seg.size() == 2 && seg[0] == "api" && seg[1] == "meters") return _meters(d, async);
        if (seg.size() == 4 && seg[0] == "api" && seg[1] == "meters") {
            if (seg[3] == "readings") return _readingsRoute(d, async, target, seg[2], maxReadings);
            if (seg[3] == "daily") return _dailyRoute(d, target, seg[2]);
            if (seg[3] == "dashboard") return _dashboardRoute(d, target, seg[2]);
        }
        if (seg.size() == 3 && seg[0] == "api" && seg[1] == "settings" && seg[2] == "unit_costs")
            return _unitCostsRoute(d);
        if (seg.size() == 2 && seg[0] == "api" && seg[1] == "units") return _unitsRoute(d);
        return _error(404, "not found");
    };
    co_return co_await _db.read(std::move(route));
}

Answer ApiRoutes::_health(const std::string& hostId) {
    JsonWriter out;
    out.beginObject().field("ok", true).field("host_id", hostId).endObject();
    return _json(out);
}

Answer ApiRoutes::_meters(db::ServerDatabase& db, db::AsyncDatabase& async) {
    return listAnswer(db, async, MeterCursor{});
}

Answer ApiRoutes::_recentList() {
    const std::set<std::int64_t>& hidden = _owner->state().hidden;
    if (_recentAnswer && _recentAnswer->changes == _recent.changes() &&
        _recentAnswer->hidden == hidden)
        return Answer{200, _recentAnswer->body};
    JsonWriter out;
    out.reserve(std::min(_recent.size(), kRecentServed) * 128);
    out.beginArray();
    std::size_t served = 0;
    for (std::size_t i = 0; i < _recent.size() && served < kRecentServed; ++i) {
        const meter::RecentEntry& e = _recent[i];
        if (hidden.contains(e.ertId)) continue;
        ++served;
        out.beginObject()
            .field("ert_id", e.ertId)
            .field("msg_type", meter::protocolName(e.protocol))
            .field("consumption", e.consumption)
            .field("timestamp", e.timestamp)
            .field("protocol", meter::protocolName(e.protocol))
            .endObject();
    }
    out.endArray();
    _recentAnswer = RecentAnswer{_recent.changes(), hidden, out.take()};
    return Answer{200, _recentAnswer->body};
}

Answer ApiRoutes::_readingsRoute(db::ServerDatabase& db, db::AsyncDatabase& async,
                                 const Target& target, std::string_view ertText,
                                 std::int64_t maxReadings) {
    const auto ertId = util::parseInteger(ertText);
    std::int64_t limit = integerOr(target.param("limit"), kDefaultLimit);
    if (limit < 0 || limit > maxReadings) limit = maxReadings;
    if (!ertId) return _error(400, "invalid ert_id");
    const auto meterId = db.getMeterIdByErtId(*ertId);
    if (!meterId) return Answer{200, "[]"};
    return listAnswer(db, async, ReadingCursor{*meterId, std::nullopt, limit, true});
}

Answer ApiRoutes::_dailyRoute(db::ServerDatabase& db, const Target& target,
                              std::string_view ertText) {
    const auto ertId = util::parseInteger(ertText);
    const std::int64_t days = integerOr(target.param("days"), kDefaultDays);
    if (!ertId) return _error(400, "invalid ert_id");
    JsonWriter out;
    out.beginArray();
    if (const auto meterId = db.getMeterIdByErtId(*ertId)) {
        for (const auto& d : db.dailyReadings(*meterId, days)) {
            out.beginObject()
                .field("day", d.day)
                .field("max_consumption", d.maxConsumption)
                .field("min_consumption", d.minConsumption)
                .endObject();
        }
    }
    out.endArray();
    return _json(out);
}

Answer ApiRoutes::_dashboardRoute(db::ServerDatabase& db, const Target& target,
                                  std::string_view ertText) {
    const auto ertId = util::parseInteger(ertText);
    const std::string period(target.param("period").value_or("7d"));
    // A bad unit cost fails the request even when the ERT id is bad too.
    const auto unitCost = _parseDouble(target.param("unit_cost"));
    if (!ertId) return _error(400, "invalid ert_id");
    const auto meterId = db.getMeterIdByErtId(*ertId);
    if (!meterId) return _json(_emptyDashboard(period));
    // Additions for the browser page, named in "with" (comma-separated); without the
    // parameter the answer is as it was.
    DashboardExtras extras;
    const std::string_view with = target.param("with").value_or("");
    for (std::size_t start = 0; start <= with.size();) {
        const std::size_t comma = std::min(with.find(',', start), with.size());
        const std::string_view item = with.substr(start, comma - start);
        if (item == "previous") extras.previous = true;
        if (item == "address") extras.address = true;
        start = comma + 1;
    }
    return _json(_buildDashboard(db, *meterId, period, unitCost, extras));
}

Answer ApiRoutes::_unitCostsRoute(db::ServerDatabase& db) {
    JsonWriter out;
    out.beginObject();
    for (const char* kind : {"electric", "gas", "water"}) {
        const std::string key = std::string("unit_cost_") + kind;
        out.key(kind).value(_storedUnitCost(key, db.getSetting(key)));
    }
    out.key("currency").value(db.getSetting(kCurrencyKey));
    out.endObject();
    return _json(out);
}

// The unit of each kind and the factor that turns its raw counter into that unit, from the
// one table the dashboard and MQTT use, so the page never retypes them.
Answer ApiRoutes::_unitsRoute(db::ServerDatabase& db) {
    const auto waterSetting = db.getSetting("mqtt_unit_water");
    const std::string waterUnit = waterSetting && !waterSetting->empty()
                                      ? *waterSetting
                                      : std::string(meter::kDefaultWaterUnit);
    JsonWriter out;
    out.beginObject();
    for (meter::MeterKind kind : {meter::MeterKind::electric, meter::MeterKind::gas,
                                  meter::MeterKind::water, meter::MeterKind::unknown}) {
        const meter::Units units = meter::unitsOf(kind, waterUnit);
        out.key(meter::kindName(kind))
            .beginObject()
            .field("unit", units.unit)
            .field("scale", units.scale)
            .endObject();
    }
    out.endObject();
    return _json(out);
}

Answer ApiRoutes::_json(const Json& value) {
    // Stored texts are not guaranteed to be UTF-8 (rows can be edited by hand); a bad byte
    // becomes U+FFFD instead of failing the whole answer.
    JsonWriter out;
    out.value(value);
    return Answer{200, out.take()};
}

Answer ApiRoutes::_json(JsonWriter& written) {
    return Answer{200, written.take()};
}

Answer ApiRoutes::_error(unsigned status, std::string_view message) {
    JsonWriter out;
    out.beginObject().field("error", message).endObject();
    return Answer{status, out.take()};
}

}  // namespace quillaby::api
