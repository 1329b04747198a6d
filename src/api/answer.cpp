/*
 * Builds the Answer values the routes return: a 200 with a JSON body, an error as {"error":
 * message}, a 204, and the header fields that mark an answer as depending on the session.
 */
#include "api/answer.h"

#include "util/repeated_lines.h"

namespace quillaby::api {

Answer json(const Json& value) {
    JsonWriter out;
    out.value(value);
    return Answer{200, out.take()};
}

// Takes the writer's text as it stands; nothing is added to it.
Answer json(JsonWriter& written) {
    return Answer{200, written.take()};
}

Answer error(unsigned status, std::string_view message) {
    JsonWriter out;
    out.beginObject().field("error", message).endObject();
    return Answer{status, out.take()};
}

Answer noContent(std::vector<std::pair<std::string, std::string>> headers) {
    Answer answer{204, {}};
    answer.headers = std::move(headers);
    return answer;
}

void reportApiError(std::string_view text, std::string_view trace) {
    // A client can repeat a failing request as fast as it likes.
    util::stderrLines().report("API error: " + std::string(text), trace);
}

// Each field is added only when the route has not set it already, so a route's own Cache-Control
// is kept. For example, the backup download's no-store is not sent twice. Names are compared case
// by case exactly.
void markPrivate(Answer& answer) {
    bool cacheControl = false;
    bool noSniff = false;
    for (const auto& [name, value] : answer.headers) {
        cacheControl = cacheControl || name == "Cache-Control";
        noSniff = noSniff || name == "X-Content-Type-Options";
    }
    if (!cacheControl) answer.headers.emplace_back("Cache-Control", "no-store");
    if (!noSniff) answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

}  // namespace quillaby::api
