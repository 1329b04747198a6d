#include "api/api_routes.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "db/server_database.h"
#include "util/integer.h"

namespace quillaby::api {
namespace {

constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kDefaultDays = 30;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

Json nullable(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }
Json nullable(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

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
    std::string report = "API error: ";
    report += text;
    report += '\n';
    report += trace;
    report += '\n';
    std::cerr << report << std::flush;
}

ApiRoutes::ApiRoutes(db::ServerDatabase& database, const RecentList& recent)
    : _db(database), _recent(recent) {}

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
    _db.ensureHostId();
    const auto& s = target.segments;
    if (s.empty() || (s.size() == 1 && s[0] == "health") ||
        (s.size() == 2 && s[0] == "api" && s[1] == "health"))
        return _json(_health());
    if (s.size() == 2 && s[0] == "api" && s[1] == "meters") {
        Json list = Json::array();
        for (const auto& m : _db.allMeters()) {
            list.push_back(Json{{"id", m.id},
                                {"ert_id", m.ertId},
                                {"name", m.name},
                                {"kind", m.kind},
                                {"protocol", m.protocol},
                                {"address_id", nullable(m.addressId)},
                                {"address", nullptr},
                                {"added_at", m.addedAt},
                                {"unit_cost", nullptr}});
        }
        return _json(list);
    }
    if (s.size() == 2 && s[0] == "api" && s[1] == "recent") {
        Json list = Json::array();
        for (std::size_t i = 0; i < _recent.size() && i < kRecentServed; ++i) {
            const RecentEntry& e = _recent[i];
            list.push_back(Json{{"ert_id", e.ertId},
                                {"msg_type", e.msgType},
                                {"consumption", e.consumption},
                                {"timestamp", e.timestamp},
                                {"protocol", e.msgType}});
        }
        return _json(list);
    }
    if (s.size() == 4 && s[0] == "api" && s[1] == "meters") {
        if (s[3] == "readings") return _readingsRoute(target, s[2]);
        if (s[3] == "daily") return _dailyRoute(target, s[2]);
        if (s[3] == "dashboard") return _dashboardRoute(target, s[2]);
    }
    if (s.size() == 3 && s[0] == "api" && s[1] == "settings" && s[2] == "unit_costs")
        return _unitCostsRoute();
    return _error(404, "not found");
}

Json ApiRoutes::_health() { return Json{{"ok", true}, {"host_id", _db.ensureHostId()}}; }

Answer ApiRoutes::_readingsRoute(const Target& target, std::string_view ertText) {
    const auto ertId = util::parseInteger(ertText);
    const std::int64_t limit = integerOr(target.param("limit"), kDefaultLimit);
    if (!ertId) return _error(400, "invalid ert_id");
    Json list = Json::array();
    if (const auto meterId = _db.getMeterIdByErtId(*ertId)) {
        for (const auto& r : _db.recentReadings(*meterId, limit))
            list.push_back(Json{{"consumption", r.consumption},
                                {"timestamp", r.timestamp},
                                {"protocol", r.protocol}});
    }
    return _json(list);
}

Answer ApiRoutes::_dailyRoute(const Target& target, std::string_view ertText) {
    const auto ertId = util::parseInteger(ertText);
    const std::int64_t days = integerOr(target.param("days"), kDefaultDays);
    if (!ertId) return _error(400, "invalid ert_id");
    Json list = Json::array();
    if (const auto meterId = _db.getMeterIdByErtId(*ertId)) {
        for (const auto& d : _db.dailyReadings(*meterId, days))
            list.push_back(Json{{"day", d.day},
                                {"max_consumption", d.maxConsumption},
                                {"min_consumption", d.minConsumption}});
    }
    return _json(list);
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
    Json costs = Json::object();
    for (const char* kind : {"electric", "gas", "water"}) {
        const auto stored = _db.getSetting(std::string("unit_cost_") + kind);
        costs[kind] = nullable(_parseDouble(stored ? std::optional<std::string_view>(*stored)
                                                   : std::nullopt));
    }
    return _json(costs);
}

Answer ApiRoutes::_json(const Json& value) const {
    // Stored texts are not guaranteed to be UTF-8 (rows can be edited by hand); a bad byte
    // becomes U+FFFD instead of failing the whole answer.
    return Answer{200, value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

Answer ApiRoutes::_error(unsigned status, std::string_view message) const {
    return Answer{status, Json{{"error", message}}.dump(-1, ' ', false,
                                                         Json::error_handler_t::replace)};
}

}  // namespace quillaby::api
