#pragma once
// The answers of the API: route table, JSON records and the dashboard. Every answer is
// computed synchronously, so one request is answered completely before the next is looked
// at and none sees another's half-built state.
// Thread safety: none; used from the main thread's event loop only.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/json_writer.h"
#include "api/url.h"
#include "util/recent.h"

namespace quillaby::db {
class ServerDatabase;
}

namespace quillaby::api {

using Json = nlohmann::ordered_json;

// A failure while answering that has a message of our own (answered 500).
class ApiError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Answer {
    unsigned status = 200;
    std::string body;  // empty for 204
};

// How many entries of the recent list /api/recent returns.
inline constexpr std::size_t kRecentServed = 50;

class ApiRoutes {
  public:
    // maxReadings: the most readings one request gets (see ServerLimits).
    ApiRoutes(db::ServerDatabase& database, const RecentList& recent, std::int64_t maxReadings);

    // Answers one request. Never throws: a failure is reported on standard error and
    // answered 500 with its text.
    Answer answer(std::string_view method, std::string_view target);

    // Null for null; otherwise the text must be a plain real number (sign, digits, optional
    // fraction and exponent) with a finite value, else ApiError.
    static std::optional<double> _parseDouble(std::optional<std::string_view> text);

  private:
    Answer _handle(const Target& target);
    Answer _json(const Json& value) const;
    Answer _json(JsonWriter& written) const;
    Answer _error(unsigned status, std::string_view message) const;

    Answer _health(const std::string& hostId);
    Answer _meters();
    Answer _recentList();
    Answer _readingsRoute(const Target& target, std::string_view ertText);
    Answer _dailyRoute(const Target& target, std::string_view ertText);
    Answer _dashboardRoute(const Target& target, std::string_view ertText);
    Answer _unitCostsRoute();

    Json _buildDashboard(std::int64_t meterId, std::string_view period,
                         std::optional<double> unitCost);
    static Json _emptyDashboard(std::string_view period);

    db::ServerDatabase& _db;
    const RecentList& _recent;
    std::int64_t _maxReadings;
};

// The "API error: " report of a failed request on standard error.
void reportApiError(std::string_view text, std::string_view trace);

}  // namespace quillaby::api
