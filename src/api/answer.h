#pragma once
// The words the routes speak: what a route sees of a request, what it answers, and how it
// refuses one (throw HttpError). Nothing here knows HTTP framing or the database.
// Thread safety: plain values and free functions; json() and error() are also called on the
// database threads.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/asio.h"
#include "util/json/json_writer.h"

namespace quillaby::api {

using Json = nlohmann::ordered_json;
using util::JsonWriter;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// The Prometheus text exposition format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the routes see of a request.
struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::string cookie;         // the Cookie header field
    std::string authorization;  // the Authorization header field
    std::string requestedWith;  // X-Requested-With
    std::string contentType;    // the Content-Type header field
    bool viaTunnel = false;     // arrived through the remote tunnel
    std::string source;         // the client's address ("192.168.1.7")
};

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
    // Whether pages of other sites may read the answer and, for a preflight, send the request
    // (the CORS header fields).
    bool crossOrigin = true;
    // The body is compressed already (a .gz file): it goes out as it is, never gzipped again.
    bool compressed = false;
    // How long the whole answer may take to go out, in place of the server's bound for
    // answers in pieces (a backup takes longer than any list); zero: the server's.
    std::chrono::milliseconds timeLimit{0};
};

// A request that a route refuses (bad input, not signed in, nothing there): answered with its
// status and {"error": message}. An expected outcome, so not reported.
class HttpError : public std::runtime_error {
  public:
    HttpError(unsigned status, const std::string& message)
        : std::runtime_error(message), _status(status) {}
    unsigned status() const { return _status; }

  private:
    unsigned _status;
};

// A failure while answering that has a message of our own: answered 500 and reported, like
// every exception that is not an HttpError.
class ApiError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// 200 with the JSON text of the value. Stored texts are not guaranteed to be UTF-8 (rows can
// be edited by hand); a bad byte becomes U+FFFD instead of failing the whole answer.
Answer json(const Json& value);
// 200 with what the writer holds.
Answer json(JsonWriter& written);
// The status with {"error": message}.
Answer error(unsigned status, std::string_view message);
// 204 with no body.
Answer noContent(std::vector<std::pair<std::string, std::string>> headers = {});

// Marks an answer that depends on who asks (it needs a session): kept by no cache, and its
// type taken as declared.
void markPrivate(Answer& answer);

// The "API error: " report of a failed request on standard error.
void reportApiError(std::string_view text, std::string_view trace);

}  // namespace quillaby::api
