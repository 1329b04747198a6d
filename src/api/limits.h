#pragma once
// What one client may cost the API. The API is reachable from the open internet through the
// tunnel, so every connection is bounded in time, in buffered bytes and in number.
#include <chrono>
#include <cstddef>
#include <optional>

namespace quillaby::api {

struct ServerLimits {
    // Request line plus header fields; larger requests get 431 and the connection closes.
    std::size_t maxHeaderBytes;
    // Request bodies are read and thrown away up to this size so that keep-alive stays in
    // step; a larger (declared or chunked) body gets 413 and the connection closes.
    std::size_t maxBodyBytes;
    // Time to receive one complete request, counted from the moment the connection waits
    // for it: covers idle keep-alive connections and clients that send slowly.
    std::chrono::milliseconds requestTimeout;
    // Time to deliver one complete response to a client that reads slowly.
    std::chrono::milliseconds writeTimeout;
    // Connections served at once; more are answered 503 and closed at once.
    std::size_t maxConnections;
    // After an error answer the connection is half-closed and what the client still sends
    // is drained for at most this long (and at most lingerBytes), so that the answer is not
    // destroyed by a reset before the client has read it.
    std::chrono::milliseconds lingerTimeout;
    std::size_t lingerBytes;
    // Readings one request may ask for. A year of readings is a million rows: answering
    // them all would hold the event loop for seconds and build a body of ~100 MB, so the
    // readings route's limit is cut to this, and a negative limit (no bound) means this.
    std::int64_t maxReadings;
};

inline constexpr ServerLimits kServerLimits{
    .maxHeaderBytes = 8 * 1024,
    .maxBodyBytes = 4 * 1024,
    .requestTimeout = std::chrono::seconds(20),
    .writeTimeout = std::chrono::seconds(20),
    .maxConnections = 128,
    .lingerTimeout = std::chrono::seconds(1),
    .lingerBytes = 64 * 1024,
    .maxReadings = 10'000,
};

// The limits that a ServerApi constructed now takes on.
ServerLimits serverLimits();
// Replaces the limits for servers constructed afterwards; nullopt restores kServerLimits.
// Not for production code.
void setServerLimitsForTesting(std::optional<ServerLimits> limits);

}  // namespace quillaby::api
