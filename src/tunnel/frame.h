#pragma once
// frp messages on a byte stream: a type byte, an 8-byte big-endian length and a compact JSON
// object. FrameReader parses them incrementally; on the control stream it pauses behind the
// login answer until the key is known, since everything the peer sends after it is encrypted.
// Thread safety: none; used on the event loop only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "tunnel/frp_crypto.h"

namespace quillaby::tunnel {

using Json = nlohmann::ordered_json;

namespace msg {
inline constexpr std::uint8_t kLogin = 'o';
inline constexpr std::uint8_t kLoginResp = '1';
inline constexpr std::uint8_t kNewProxy = 'p';
inline constexpr std::uint8_t kNewProxyResp = '2';
inline constexpr std::uint8_t kReqWorkConn = 'r';
inline constexpr std::uint8_t kNewWorkConn = 'w';
inline constexpr std::uint8_t kStartWorkConn = 's';
inline constexpr std::uint8_t kPing = 'h';
inline constexpr std::uint8_t kPong = '4';
}  // namespace msg

// Longest body the reader believes; a longer length field means it is not at a frame start.
inline constexpr std::int64_t kMaxFrameBody = 0x800000;

struct Frame {
    std::uint8_t type = 0;
    Json body;
};

Bytes encodeMessage(std::uint8_t type, const Json& body);

class FrameReader {
  public:
    using FrameHandler = std::function<void(const Frame&)>;
    using EndHandler = std::function<void()>;
    using Subscription = std::uint64_t;

    FrameReader() = default;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    void add(std::span<const std::uint8_t> chunk);
    // Every frame parsed from now on goes to onFrame; onEnd runs once when the reader closes
    // (at once when it already has). A handler may unsubscribe itself or others.
    Subscription subscribe(FrameHandler onFrame, EndHandler onEnd = {});
    void unsubscribe(Subscription id);

    void enableCrypto(const Key& key);
    Bytes drainBuffer();
    // Later bytes are only buffered: behind StartWorkConn comes the tunnelled connection.
    void stopParsing() { _paused = true; }
    void close();
    bool closed() const { return _closed; }
    // Received bytes not yet parsed (or kept raw after stopParsing).
    std::size_t buffered() const { return _buffer.size(); }

  private:
    void _tryParse();
    void _processEncrypted(std::span<const std::uint8_t> chunk);
    void _deliver(const Frame& frame);

    struct Listener {
        FrameHandler onFrame;
        EndHandler onEnd;
    };
    std::map<Subscription, Listener> _listeners;
    Subscription _nextId = 1;
    Bytes _buffer;
    bool _closed = false;
    bool _paused = false;
    bool _cryptoOn = false;
    bool _ivReceived = false;
    Bytes _ivBuffer;
    std::unique_ptr<FrpAesCfb128Cipher> _decryptor;
    std::optional<Key> _key;
};

}  // namespace quillaby::tunnel
