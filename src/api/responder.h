#pragma once
// From a request as read off the connection to the response that the connection writes: the
// remote-access gate, the page's files, the routes' answer, gzip and the framing of an answer
// sent in pieces. The session (server_api.cpp) only reads, writes and keeps connections.
// Thread safety: the event loop's.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "api/answer.h"
#include "api/compression.h"

namespace quillaby::api {

class ApiRoutes;

namespace http = boost::beast::http;

// An answer as it goes out: whole, or its header and first piece with the rest to come.
struct Outgoing {
    http::response<http::string_body> response;
    std::unique_ptr<AnswerTail> rest;        // the pieces after the body, sent as chunks
    std::unique_ptr<GzipStream> gzip;        // the rest's compression, when compressed
    std::chrono::milliseconds timeLimit{0};  // the answer's own bound; zero: the server's
};

class Responder {
  public:
    // `stopping` is the server's flag: once set, no further piece of a long answer is read
    // (the database may be closing).
    Responder(ApiRoutes& routes, const bool& stopping) : _routes(routes), _stopping(stopping) {}

    // `source`: the client's address.
    awaitable<Outgoing> respond(const http::request<http::string_body>& request, bool viaTunnel,
                                std::string source);

  private:
    awaitable<Answer> _joinPieces(Answer answer);

    ApiRoutes& _routes;
    const bool& _stopping;
};

// The answer to a request that reached no route (unreadable, too large, no room for another
// connection), after which the connection closes.
http::response<http::string_body> closingError(unsigned status, std::string_view message);

}  // namespace quillaby::api
