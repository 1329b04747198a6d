#pragma once
// What one client may cost the API. The API is reachable from the open internet through the
// tunnel, so every connection is bounded in time, in buffered bytes and in number.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillaby::api {

struct ServerLimits {
    // Request line plus header fields; larger requests get 431 and the connection closes.
    std::size_t maxHeaderBytes;
    // Request bodies are read and thrown away up to this size so that keep-alive stays in
    // step; a larger (declared or chunked) body gets 413 and the connection closes.
    std::size_t maxBodyBytes;
    // Time to receive a complete request header, counted from the moment the connection
    // waits for it (after accept or after the previous answer): a connection that only
    // holds a slot, idle or sending a byte now and then, is closed after this.
    std::chrono::milliseconds headerTimeout;
    // Time to receive one complete request, header and body, counted the same way. The body
    // has no time of its own: a client that trickles it is cut at the same moment as one
    // that trickles its header.
    std::chrono::milliseconds requestTimeout;
    // Time to deliver one complete response to a client that reads slowly.
    std::chrono::milliseconds writeTimeout;
    // Connections held at once. A newcomer beyond it takes the place of the connection that
    // has waited longest for a request or is still receiving one; only when every
    // connection has a whole request in hand is it answered 503 and closed. 0: derived
    // from the open-file limit (connectionCap).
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
    // Bytes of answers written to clients that have not read them yet, all connections
    // together. A client that asks and never reads pins its answer (one piece of a long
    // list, with its gzip state); beyond this the connection whose answer has waited
    // longest is closed to make room.
    std::size_t maxAnswerBytes = 32 * 1024 * 1024;
    // Time to deliver a whole answer sent in pieces (a long list), beside writeTimeout for
    // each piece: a client that takes a byte now and then must not keep its connection
    // busy forever. The longest list (10,000 readings, 0.8 MB, a tenth of it gzipped) then
    // needs about 3 KB/s uncompressed.
    std::chrono::milliseconds answerTimeout = std::chrono::minutes(5);
    // Connections from one address on the local listener; the next is answered 503 and
    // closed. A browser opens six at most; the tunnel has its own cap.
    std::size_t maxConnectionsPerSource = 32;
};

inline constexpr ServerLimits kServerLimits{
    .maxHeaderBytes = 8 * 1024,
    .maxBodyBytes = 4 * 1024,
    .headerTimeout = std::chrono::seconds(10),
    .requestTimeout = std::chrono::seconds(10),
    .writeTimeout = std::chrono::seconds(20),
    .maxConnections = 0,
    .lingerTimeout = std::chrono::seconds(1),
    .lingerBytes = 64 * 1024,
    .maxReadings = 10'000,
};

// Descriptors kept back from client connections for the database, the dongle, the tunnel
// and the web services.
inline constexpr std::uint64_t kReservedDescriptors = 256;
inline constexpr std::size_t kMostConnections = 4096;
// Connections the API may hold when the process may open openFileLimit descriptors.
std::size_t connectionCap(std::uint64_t openFileLimit);

// The limits that a ServerApi constructed now takes on, maxConnections resolved.
ServerLimits serverLimits();
// Replaces the limits for servers constructed afterwards; nullopt restores kServerLimits.
// Not for production code.
void setServerLimitsForTesting(std::optional<ServerLimits> limits);

}  // namespace quillaby::api
