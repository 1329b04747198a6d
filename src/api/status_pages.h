#pragma once
// The server's own figures, rendered by the server core; the API only serves them, so it
// needs nothing of the server core.
#include <functional>
#include <string>

namespace quillaby::api {

// Called on the event loop. An empty function leaves its route unanswered (404).
struct StatusPages {
    std::function<std::string()> json;     // /api/status
    std::function<std::string()> metrics;  // /metrics, Prometheus text exposition format
    std::function<std::string()> alerts;   // /api/alerts
};

}  // namespace quillaby::api
