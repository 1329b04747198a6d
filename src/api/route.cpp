/*
 * Matches requests to route table rows. RoutePattern splits a pattern once into exact or wildcard
 * segments plus an optional required query parameter, and matches compares a Target against them.
 * methodMatches lets a "GET" row also answer HEAD and a "*" row answer any method.
 */
#include "api/route.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quillaby::api {

bool isWriteMethod(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool methodMatches(std::string_view routeMethod, std::string_view method) {
    if (routeMethod == "*") return true;
    if (routeMethod == "GET" && method == "HEAD") return true;
    return routeMethod == method;
}

RoutePattern::RoutePattern(std::string_view pattern) {
    // For example, "/api/x?mode=full" becomes the parameter (mode, full) and the path "/api/x". A
    // query without "=" throws while the table is built.
    if (const auto question = pattern.find('?'); question != std::string_view::npos) {
        const std::string_view query = pattern.substr(question + 1);
        const auto equals = query.find('=');
        if (equals == std::string_view::npos)
            throw std::logic_error("route pattern without value: " + std::string(pattern));
        _param.emplace(query.substr(0, equals), query.substr(equals + 1));
        pattern = pattern.substr(0, question);
    }
    if (!pattern.starts_with('/'))
        throw std::logic_error("route pattern without leading slash: " + std::string(pattern));
    pattern.remove_prefix(1);
    // "/" has no segments, as parseTarget counts them.
    while (!pattern.empty()) {
        // For example, "/api/meters/{}/readings" gives api, meters, a wildcard and readings. A
        // trailing slash adds no segment, and an empty segment between two slashes must match
        // exactly.
        const auto slash = std::min(pattern.find('/'), pattern.size());
        const std::string_view segment = pattern.substr(0, slash);
        if (segment == "{}") {
            _segments.emplace_back();
        } else {
            _segments.emplace_back(segment);
        }
        pattern.remove_prefix(std::min(slash + 1, pattern.size()));
    }
}

bool RoutePattern::matches(const Target& target) const {
    if (target.segments.size() != _segments.size()) return false;
    for (std::size_t i = 0; i < _segments.size(); ++i) {
        // A wildcard (empty optional) accepts any segment. Each other segment must be equal byte
        // for byte.
        if (_segments[i] && target.segments[i] != *_segments[i]) return false;
    }
    // The query is checked only when the pattern requires a parameter, and then the value must
    // match exactly.
    return !_param || target.param(_param->first) == _param->second;
}

}  // namespace quillaby::api
