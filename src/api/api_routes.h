#pragma once
// The answers of the API: route table, JSON records and the dashboard. The database part of
// an answer runs as one job on a read connection (its queries see one consistent state of the
// file); the event loop only waits for it.
// Thread safety: answer() is for the event loop; the static helpers are also called on the
// database threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/owner.h"
#include "api/status_pages.h"
#include "api/url.h"
#include "meter/recent.h"
#include "util/asio.h"
#include "util/json/json_writer.h"

namespace quillaby::db {
class AsyncDatabase;
class ServerDatabase;
}  // namespace quillaby::db

namespace quillaby::api {

using Json = nlohmann::ordered_json;
using util::JsonWriter;

// A failure while answering that has a message of our own (answered 500).
class ApiError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// The Prometheus text exposition format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The rest of an answer too long to build whole (a long list), handed out piece by piece.
// Each piece is read by a database job of its own when the one before has gone out, so a
// client that reads slowly holds neither the whole answer nor a read connection.
class AnswerTail {
  public:
    struct Piece {
        std::string text;   // follows the text before it
        bool last = false;  // the answer ends with this piece
    };
    virtual ~AnswerTail() = default;
    // Throws what the database throws; the answer cannot be completed then.
    virtual awaitable<Piece> next() = 0;
};

struct Answer {
    unsigned status = 200;
    std::string body;  // empty for 204; the first piece when `rest` follows
    std::string_view contentType = kJsonContentType;
    // Further header fields (Set-Cookie, Retry-After).
    std::vector<std::pair<std::string, std::string>> headers = {};
    // The pieces after `body`; none when the body is the whole answer.
    std::unique_ptr<AnswerTail> rest = nullptr;
};

// Records per piece of a long list, for pieces of about 48 KiB: a reading is written in
// about 80 bytes, a meter in about 190.
inline constexpr std::int64_t kReadingsPerPiece = 600;
inline constexpr std::int64_t kMetersPerPiece = 256;

// Keys the dashboard adds on request (GET .../dashboard?with=previous,address).
struct DashboardExtras {
    // "previous_period": the usage of the span just before the period, and whether the
    // readings reach back over all of it.
    bool previous = false;
    // "address": the label of the meter's address (null without one) and today's high and
    // low temperatures there.
    bool address = false;
};

// What the routes see of a request.
struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::string cookie;         // the Cookie header field
    std::string requestedWith;  // X-Requested-With
    bool viaTunnel = false;     // arrived through the remote tunnel
    std::string source;         // the client's address ("192.168.1.7")
};

class OwnerRoutes;

// How many entries of the recent list /api/recent returns.
inline constexpr std::size_t kRecentServed = 50;

class ApiRoutes {
  public:
    // maxReadings: the most readings one request gets (see ServerLimits).
    ApiRoutes(db::AsyncDatabase& database, const meter::RecentList& recent,
              std::int64_t maxReadings, StatusPages status = {}, OwnerContext owner = {});
    ~ApiRoutes();

    // Answers one request. Never throws: a failure is reported on standard error and
    // answered 500 with its text.
    awaitable<Answer> answer(Request request);
    awaitable<Answer> answer(std::string method, std::string target);

    // Whether a request may be served at all (remote access in private mode), before
    // anything, the page's files included, answers it. May remove the viewer key's prefix
    // from request.target and add header fields to the answer. Never throws.
    struct Admission {
        bool admitted = true;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    awaitable<Admission> admit(Request& request);

    // Reads what every request needs (the host id, the owner's state) before the first one,
    // so that /health never waits behind the read jobs of other requests (a burst of long
    // lists queues hundreds). Never throws: what it could not read, the first request reads.
    awaitable<void> prepare();
    // Ends what runs on its own between requests (the sign-in limit's sweep), so that the
    // event loop can finish once the server has stopped.
    void close();

    // Static so that the owner's routes build the same records.
    static Answer _json(const Json& value);
    static Answer _json(JsonWriter& written);
    static Answer _error(unsigned status, std::string_view message);

  private:
    friend class OwnerRoutes;
    // Null for null; otherwise the text must be a plain real number (sign, digits, optional
    // fraction and exponent) with a finite value, else ApiError.
    static std::optional<double> _parseDouble(std::optional<std::string_view> text);
    // A unit cost stored in the settings under `key`: a text that is no finite number counts
    // as no price (it was typed by hand; one bad row must not take the dashboards down), with
    // one warning on standard error per key and text.
    static std::optional<double> _storedUnitCost(std::string_view key,
                                                 const std::optional<std::string>& text);

    awaitable<Answer> _handle(Target target);
    // Reads the host id once; later calls return at once.
    awaitable<void> _loadHostId();

    static Answer _health(const std::string& hostId);
    // The long lists: their first piece, and the way to the rest through `async`.
    static Answer _meters(db::ServerDatabase& db, db::AsyncDatabase& async);
    Answer _recentList();
    static Answer _readingsRoute(db::ServerDatabase& db, db::AsyncDatabase& async,
                                 const Target& target, std::string_view ertText,
                                 std::int64_t maxReadings);
    static Answer _dailyRoute(db::ServerDatabase& db, const Target& target,
                              std::string_view ertText);
    static Answer _dashboardRoute(db::ServerDatabase& db, const Target& target,
                                  std::string_view ertText);
    static Answer _unitCostsRoute(db::ServerDatabase& db);
    static Answer _unitsRoute(db::ServerDatabase& db);

    static Json _buildDashboard(db::ServerDatabase& db, std::int64_t meterId,
                                std::string_view period, std::optional<double> unitCost,
                                DashboardExtras extras = {});
    static Json _emptyDashboard(std::string_view period);

    db::AsyncDatabase& _db;
    const meter::RecentList& _recent;
    std::int64_t _maxReadings;
    StatusPages _status;
    // The host id once a request has ensured it: health answers never wait for the
    // database (they are what monitoring and the app poll to see the server is alive).
    std::optional<std::string> _hostId;
    // The last /api/recent body and what it was made from: the page and the app poll it far
    // more often than readings arrive.
    struct RecentAnswer {
        std::uint64_t changes = 0;
        std::set<std::int64_t> hidden;
        std::string body;
    };
    std::optional<RecentAnswer> _recentAnswer;
    std::unique_ptr<OwnerRoutes> _owner;
};

// The "API error: " report of a failed request on standard error.
void reportApiError(std::string_view text, std::string_view trace);

}  // namespace quillaby::api
