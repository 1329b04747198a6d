#include "api/api_routes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <typeinfo>

#include <boost/core/demangle.hpp>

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

}  // namespace

void reportApiError(std::string_view text, std::string_view trace) {
    // A client can repeat a failing request as fast as it likes.
    util::stderrLines().report("API error: " + std::string(text), trace);
}

ApiRoutes::ApiRoutes(db::ServerDatabase& database, const RecentList& recent,
                     std::int64_t maxReadings)
    : _db(database), _recent(recent), _maxReadings(maxReadings) {}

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

Answer ApiRoutes::answer(std::string_view method, std::string_view target) {
    if (method == "OPTIONS") return Answer{204, {}};
    try {
        return _handle(parseTarget(target));
    } catch (...) {
        std::string trace;
        const std::string text = describeCurrentException(trace);
        reportApiError(text, trace);
        return _error(500, text);
    }
}

Answer ApiRoutes::_handle(const Target& target) {
    const std::string hostId = _db.ensureHostId();
    const auto& s = target.segments;
    if (s.empty() || (s.size() == 1 && s[0] == "health") ||
        (s.size() == 2 && s[0] == "api" && s[1] == "health"))
        return _health(hostId);
    if (s.size() == 2 && s[0] == "api" && s[1] == "meters") return _meters();
    if (s.size() == 2 && s[0] == "api" && s[1] == "recent") return _recentList();
    if (s.size() == 4 && s[0] == "api" && s[1] == "meters") {
        if (s[3] == "readings") return _readingsRoute(target, s[2]);
        if (s[3] == "daily") return _dailyRoute(target, s[2]);
        if (s[3] == "dashboard") return _dashboardRoute(target, s[2]);
    }
    if (s.size() == 3 && s[0] == "api" && s[1] == "settings" && s[2] == "unit_costs")
        return _unitCostsRoute();
    return _error(404, "not found");
}

Answer ApiRoutes::_health(const std::string& hostId) {
    JsonWriter out;
    out.beginObject().field("ok", true).field("host_id", hostId).endObject();
    return _json(out);
}

Answer ApiRoutes::_meters() {
    const auto meters = _db.allMeters();
    JsonWriter out;
    out.reserve(meters.size() * 192);
    out.beginArray();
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
    out.endArray();
    return _json(out);
}

Answer ApiRoutes::_recentList() {
    const std::size_t served = std::min(_recent.size(), kRecentServed);
    JsonWriter out;
    out.reserve(served * 128);
    out.beginArray();
    for (std::size_t i = 0; i < served; ++i) {
        const RecentEntry& e = _recent[i];
        out.beginObject()
            .field("ert_id", e.ertId)
            .field("msg_type", e.msgType)
            .field("consumption", e.consumption)
            .field("timestamp", e.timestamp)
            .field("protocol", e.msgType)
            .endObject();
    }
    out.endArray();
    return _json(out);
}

Answer ApiRoutes::_readingsRoute(const Target& target, std::string_view ertText) {
    const auto ertId = util::parseInteger(ertText);
    std::int64_t limit = integerOr(target.param("limit"), kDefaultLimit);
    if (limit < 0 || limit > _maxReadings) limit = _maxReadings;
    if (!ertId) return _error(400, "invalid ert_id");
    JsonWriter out;
    out.beginArray();
    if (const auto meterId = _db.getMeterIdByErtId(*ertId)) {
        const auto readings = _db.recentReadings(*meterId, limit);
        out.reserve(readings.size() * 80);
        for (const auto& r : readings) {
            out.beginObject()
                .field("consumption", r.consumption)
                .field("timestamp", r.timestamp)
                .field("protocol", r.protocol)
                .endObject();
        }
    }
    out.endArray();
    return _json(out);
}

Answer ApiRoutes::_dailyRoute(const Target& target, std::string_view ertText) {
    const auto ertId = util::parseInteger(ertText);
    const std::int64_t days = integerOr(target.param("days"), kDefaultDays);
    if (!ertId) return _error(400, "invalid ert_id");
    JsonWriter out;
    out.beginArray();
    if (const auto meterId = _db.getMeterIdByErtId(*ertId)) {
        for (const auto& d : _db.dailyReadings(*meterId, days)) {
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

Answer ApiRoutes::_dashboardRoute(const Target& target, std::string_view ertText) {
    const auto ertId = util::parseInteger(ertText);
    const std::string period(target.param("period").value_or("7d"));
    // A bad unit cost fails the request even when the ERT id is bad too.
    const auto unitCost = _parseDouble(target.param("unit_cost"));
    if (!ertId) return _error(400, "invalid ert_id");
    const auto meterId = _db.getMeterIdByErtId(*ertId);
    if (!meterId) return _json(_emptyDashboard(period));
    return _json(_buildDashboard(*meterId, period, unitCost));
}

Answer ApiRoutes::_unitCostsRoute() {
    JsonWriter out;
    out.beginObject();
    for (const char* kind : {"electric", "gas", "water"}) {
        const auto stored = _db.getSetting(std::string("unit_cost_") + kind);
        out.key(kind).value(
            _parseDouble(stored ? std::optional<std::string_view>(*stored) : std::nullopt));
    }
    out.endObject();
    return _json(out);
}

Answer ApiRoutes::_json(const Json& value) const {
    // Stored texts are not guaranteed to be UTF-8 (rows can be edited by hand); a bad byte
    // becomes U+FFFD instead of failing the whole answer.
    JsonWriter out;
    out.value(value);
    return Answer{200, out.take()};
}

Answer ApiRoutes::_json(JsonWriter& written) const {
    return Answer{200, written.take()};
}

Answer ApiRoutes::_error(unsigned status, std::string_view message) const {
    JsonWriter out;
    out.beginObject().field("error", message).endObject();
    return Answer{status, out.take()};
}

}  // namespace quillaby::api
