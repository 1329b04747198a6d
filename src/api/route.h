#pragma once
// One row of the route table: method, path pattern, who may call it, handler.
// Thread safety: a table is built once and then only read, on the event loop.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "api/answer.h"
#include "api/url.h"
#include "util/asio.h"

namespace quillaby::api {

// Who may call a route. Every request has passed the remote-access gate (ApiRoutes::admit)
// before it is routed, so through a private tunnel even a viewer route answers only the
// holders of the viewer key and the owner.
// Every answer of a route that is not for viewers alone depends on the session: it is marked
// private (Cache-Control: no-store, X-Content-Type-Options: nosniff).
enum class Access {
    viewer,       // whoever the gate let in: the page, the app
    viewerMeter,  // as viewer, for one meter (ERT id in the third segment); a hidden meter's
                  // answer the owner's only, 404 to anyone else
    session,      // whoever the gate let in; the answer depends on the session
    owner,        // the signed-in owner; a write method needs the write rule as well
    ownerWrite,   // the write rule: a stored password, a session, X-Requested-With: quillaby
                  // and a body as JSON; through the tunnel only when the owner allows it
};

using Handler = std::function<awaitable<Answer>(const Request&, const Target&)>;

struct Route {
    // "GET" (HEAD too), "POST", "PUT", "PATCH", "DELETE", or "*" for every method.
    std::string_view method;
    // "/api/meters/{}/readings": segments compared exactly, "{}" stands for any one segment;
    // "?name=value" after the path requires that query parameter.
    std::string_view path;
    Access access;
    Handler handler;
};

// A handler that calls a member of the subject object that answers the route.
template <typename Subject>
Handler on(Subject& subject, awaitable<Answer> (Subject::*member)(const Request&, const Target&)) {
    return [&subject, member](const Request& request, const Target& target) {
        return (subject.*member)(request, target);
    };
}

// Whether the method changes something (the owner's write rule applies to it).
bool isWriteMethod(std::string_view method);

// A route's path pattern taken apart once, when the table is built.
class RoutePattern {
  public:
    explicit RoutePattern(std::string_view pattern);
    bool matches(const Target& target) const;

  private:
    std::vector<std::optional<std::string_view>> _segments;  // none: any segment
    std::optional<std::pair<std::string_view, std::string_view>> _param;
};

bool methodMatches(std::string_view routeMethod, std::string_view method);

}  // namespace quillaby::api
