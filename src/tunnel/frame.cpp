/*
 * Turns frp messages into bytes and bytes back into messages. encodeMessage writes one frame.
 * FrameReader gathers incoming chunks, decrypts them once crypto is on, cuts complete frames off
 * the front of its buffer and hands each one to every current subscriber. The flags _paused,
 * _cryptoOn and _closed decide whether an added chunk is parsed, decrypted or ignored. On the
 * control stream the order is add, then pause at LoginResp, then enableCrypto, which resumes
 * parsing.
 */
#include "tunnel/frame.h"

#include <algorithm>
#include <vector>

namespace quillaby::tunnel {

// Example: type 'h' with body {} dumps to "{}", so the frame is 11 bytes: 'h', then
// 0,0,0,0,0,0,0,2, then "{}". Bytes 1 to 4 stay zero from the vector's zero fill, and only the low
// four length bytes are written.
Bytes encodeMessage(std::uint8_t type, const Json& body) {
    const std::string text = body.dump();
    const auto n = static_cast<std::uint32_t>(text.size());
    Bytes frame(9 + text.size());
    frame[0] = type;
    frame[5] = static_cast<std::uint8_t>(n >> 24);
    frame[6] = static_cast<std::uint8_t>(n >> 16);
    frame[7] = static_cast<std::uint8_t>(n >> 8);
    frame[8] = static_cast<std::uint8_t>(n);
    std::copy(text.begin(), text.end(), frame.begin() + 9);
    return frame;
}

void FrameReader::add(std::span<const std::uint8_t> chunk) {
    // After close, every chunk is dropped unread.
    if (_closed) return;
    if (_cryptoOn) {
        _processEncrypted(chunk);
        return;
    }
    _buffer.insert(_buffer.end(), chunk.begin(), chunk.end());
    // While paused, chunks only pile up raw; enableCrypto or drainBuffer takes them later.
    if (!_paused) _tryParse();
}

// On a closed reader, onEnd runs at once and 0 is returned. 0 never names a live listener, since
// ids start at 1.
FrameReader::Subscription FrameReader::subscribe(FrameHandler onFrame, EndHandler onEnd) {
    if (_closed) {
        if (onEnd) onEnd();
        return 0;
    }
    const Subscription id = _nextId++;
    _listeners.emplace(id, Listener{std::move(onFrame), std::move(onEnd)});
    return id;
}

void FrameReader::unsubscribe(Subscription id) {
    _listeners.erase(id);
}

// The bytes buffered since the pause were sent after LoginResp, so they are ciphertext. They are
// fed in as the start of the encrypted stream, and their first 16 bytes are the IV.
void FrameReader::enableCrypto(const Key& key) {
    _key = key;
    _cryptoOn = true;
    _paused = false;
    Bytes pending;
    pending.swap(_buffer);
    _processEncrypted(pending);
}

// Hands over the raw bytes kept after stopParsing, leaving the buffer empty.
Bytes FrameReader::drainBuffer() {
    Bytes out;
    out.swap(_buffer);
    return out;
}

void FrameReader::close() {
    if (_closed) return;
    _closed = true;
    // The map is moved out first, so a handler that subscribes or unsubscribes meets a closed
    // reader and an empty map. Each onEnd runs exactly once.
    auto listeners = std::move(_listeners);
    _listeners.clear();
    for (auto& [id, listener] : listeners) {
        if (listener.onEnd) listener.onEnd();
    }
}

void FrameReader::_processEncrypted(std::span<const std::uint8_t> chunk) {
    // The peer's first 16 encrypted-stream bytes are the IV, and they may arrive split over
    // several chunks. Until all 16 are in, nothing is decrypted.
    if (_ivReceived) {
        const Bytes plain = _decryptor->process(chunk);
        _buffer.insert(_buffer.end(), plain.begin(), plain.end());
        _tryParse();
        return;
    }
    _ivBuffer.insert(_ivBuffer.end(), chunk.begin(), chunk.end());
    if (_ivBuffer.size() < 16) return;
    Iv iv;
    std::copy_n(_ivBuffer.begin(), 16, iv.begin());
    // Example: a first chunk of 20 bytes gives the IV from bytes 0 to 15, and the other 4 are
    // decrypted at once.
    const Bytes rest(_ivBuffer.begin() + 16, _ivBuffer.end());
    _ivBuffer.clear();
    _ivReceived = true;
    _decryptor = std::make_unique<FrpAesCfb128Cipher>(*_key, iv, false);
    if (!rest.empty()) {
        const Bytes plain = _decryptor->process(rest);
        _buffer.insert(_buffer.end(), plain.begin(), plain.end());
        _tryParse();
    }
}

void FrameReader::_tryParse() {
    // Parsed frames are consumed from the front through an offset, so a long run of small
    // frames does not shift the buffer once per frame.
    std::size_t at = 0;
    while (!_paused && !_closed && _buffer.size() - at >= 9) {
        const std::uint8_t* head = _buffer.data() + at;
        std::uint64_t raw = 0;
        // Bytes 1 to 8 of the header form the big-endian length.
        for (int i = 1; i <= 8; ++i) raw = (raw << 8) | head[i];
        const auto length = static_cast<std::int64_t>(raw);
        // A raw value of 2^63 or more turns negative in the cast, so it is rejected like an
        // overlong one.
        if (length < 0 || length > kMaxFrameBody) {
            ++at;  // not a frame start: slide until a plausible header lies in front
            continue;
        }
        const auto size = static_cast<std::size_t>(length);
        // The body is incomplete: parsing stops with the header left in place, waiting for the
        // next chunk.
        if (_buffer.size() - at < 9 + size) break;
        Frame frame{head[0], Json::object()};
        const std::string_view text(reinterpret_cast<const char*>(head + 9), size);
        // The frame counts as consumed before its JSON is checked, so a rejected body is skipped
        // and not parsed again.
        at += 9 + size;
        if (size > 0) {
            // The JSON parser rejects malformed UTF-8 in strings as well as bad syntax.
            Json parsed = Json::parse(text, nullptr, false);
            // Malformed or non-object bodies are dropped without notice, and parsing goes on with
            // the next frame.
            if (parsed.is_discarded() || !parsed.is_object()) continue;
            frame.body = std::move(parsed);
        }
        _deliver(frame);
        if (frame.type == msg::kLoginResp && !_cryptoOn) _paused = true;
    }
    // Only the consumed prefix is removed. When paused, everything after the LoginResp frame stays
    // in the buffer for enableCrypto.
    _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(at));
}

void FrameReader::_deliver(const Frame& frame) {
    // The ids are copied first because a handler may subscribe or unsubscribe while the map is
    // being walked.
    std::vector<Subscription> ids;
    ids.reserve(_listeners.size());
    for (const auto& [id, listener] : _listeners) ids.push_back(id);
    for (const Subscription id : ids) {
        const auto it = _listeners.find(id);
        if (it == _listeners.end()) continue;  // unsubscribed by an earlier listener
        auto handler = it->second.onFrame;     // a copy: the handler may unsubscribe itself
        if (handler) handler(frame);
    }
}

}  // namespace quillaby::tunnel
