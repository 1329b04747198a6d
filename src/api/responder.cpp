#include "api/responder.h"

#include <optional>
#include <string>

#include "api/api_routes.h"
#include "web/serve.h"

namespace quillaby::api {
namespace {

void setCommonHeaders(http::fields& fields) {
    fields.set(http::field::content_type, kJsonContentType);
    fields.set(http::field::access_control_allow_origin, "*");
    fields.set(http::field::access_control_allow_headers, "*");
}

}  // namespace

http::response<http::string_body> closingError(unsigned status, std::string_view message) {
    http::response<http::string_body> response{static_cast<http::status>(status), 11};
    setCommonHeaders(response);
    response.keep_alive(false);
    response.body() = Json{{"error", message}}.dump();
    response.prepare_payload();
    return response;
}

// The answer to one request, whatever the connection: the browser dashboard's assets first,
// everything they do not claim is the API's.
awaitable<Outgoing> Responder::respond(const http::request<http::string_body>& original,
                                       bool viaTunnel, std::string source) {
    Request request;
    request.method = std::string(original.method_string());
    request.target = std::string(original.target());
    request.cookie = std::string(original[http::field::cookie]);
    request.authorization = std::string(original[http::field::authorization]);
    request.requestedWith = std::string(original["X-Requested-With"]);
    request.contentType = std::string(original[http::field::content_type]);
    request.viaTunnel = viaTunnel;
    request.source = std::move(source);
    const unsigned version = original.version() == 10 ? 10u : 11u;
    Admission admission = co_await _routes.admit(request);
    if (!admission.admitted) {
        // Nothing that tells a stranger what answers here.
        http::response<http::string_body> refused{http::status::not_found, version};
        refused.prepare_payload();
        co_return Outgoing{std::move(refused), nullptr, nullptr};
    }
    std::optional<http::request<http::string_body>> rewritten;
    if (request.target != original.target()) {
        rewritten.emplace(original);
        rewritten->target(request.target);
    }
    const auto& effective = rewritten ? *rewritten : original;
    if (auto page = web::serveAsset(effective)) {
        for (auto& [name, value] : admission.headers) page->insert(name, value);
        co_return Outgoing{std::move(*page), nullptr, nullptr};
    }
    request.body = original.body();
    Answer answer = co_await _routes.answer(std::move(request));
    // HTTP/1.0 knows no chunks: its clients get the pieces joined, as one body.
    if (answer.rest && version == 10) answer = co_await _joinPieces(std::move(answer));
    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    setCommonHeaders(response);
    if (!answer.crossOrigin) {
        response.erase(http::field::access_control_allow_origin);
        response.erase(http::field::access_control_allow_headers);
    }
    if (answer.contentType != kJsonContentType)
        response.set(http::field::content_type, answer.contentType);
    // The same answer goes out compressed or not depending on the request, which a cache
    // between must know.
    if (answer.status != 204) response.set(http::field::vary, "Accept-Encoding");
    const bool gzip =
        !answer.compressed && web::acceptsGzip(original[http::field::accept_encoding]);
    const bool inPieces = answer.rest != nullptr;
    std::unique_ptr<GzipStream> stream;
    if (answer.rest) {
        // A HEAD request gets the header that its GET would, and no piece is read.
        if (original.method() == http::verb::head) {
            answer.rest.reset();
            answer.body.clear();
            if (gzip) response.set(http::field::content_encoding, "gzip");
        } else if (gzip && (stream = GzipStream::open())) {
            if (auto packed = stream->push(answer.body, false)) {
                answer.body = std::move(*packed);
                response.set(http::field::content_encoding, "gzip");
            } else {
                stream.reset();  // nothing has gone out yet: the answer goes plain
            }
        }
    } else if (answer.body.size() >= kGzipMinBytes && gzip) {
        if (auto packed = gzipCompress(answer.body)) {
            answer.body = std::move(*packed);
            response.set(http::field::content_encoding, "gzip");
        }
    }
    for (auto& [name, value] : admission.headers) response.insert(name, value);
    for (auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = std::move(answer.body);
    if (inPieces) {
        response.chunked(true);
    } else {
        response.prepare_payload();
        // A 204 has no body by definition and must not announce a length.
        if (answer.status == 204) response.erase(http::field::content_length);
    }
    co_return Outgoing{std::move(response), std::move(answer.rest), std::move(stream),
                       answer.timeLimit};
}

// The pieces of a long answer joined into its body. A failure is reported and answered 500,
// as any failed answer; a server that stops reads no more (its database may be closing) and
// the connection is not answered.
awaitable<Answer> Responder::_joinPieces(Answer answer) {
    std::string text;
    try {
        while (answer.rest && !_stopping) {
            AnswerTail::Piece piece = co_await answer.rest->next();
            answer.body += piece.text;
            if (piece.last) answer.rest.reset();
        }
    } catch (const std::exception& e) {
        text = e.what();
    }
    if (!text.empty()) {
        reportApiError(text, "    while reading the rest of a long answer");
        co_return error(500, text);
    }
    // Stopped half-way: the socket is closed already, and nothing may pass for the answer.
    if (answer.rest) co_return error(503, "the server is stopping");
    co_return answer;
}

}  // namespace quillaby::api
