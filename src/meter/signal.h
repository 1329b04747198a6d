#pragma once
// How strongly each meter is heard: the decoder's estimate for its last packets, in dB above
// the noise floor, kept in memory only (a figure of the moment, not of the meter's history).
// The median of the last few tells an antenna's place better than one packet can: meters
// hop between channels and a single packet may be caught at the edge of the band.
// Thread safety: one thread (the event loop's).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace quillaby::meter {

struct SignalFigures {
    float lastDb = 0;
    float medianDb = 0;  // of the last kSignalWindow packets (fewer until that many came)
    std::size_t packets = 0;
};

class SignalBook {
  public:
    static constexpr std::size_t kWindow = 20;
    // A transmitter in range can make up ERT ids at will; beyond this many meters the one
    // heard longest ago is forgotten.
    static constexpr std::size_t kDefaultMaxMeters = 5000;

    explicit SignalBook(std::size_t maxMeters = kDefaultMaxMeters) : _maxMeters(maxMeters) {}

    void add(std::int64_t ertId, float db);
    std::optional<SignalFigures> figures(std::int64_t ertId) const;
    std::size_t size() const { return _entries.size(); }

  private:
    struct Entry {
        std::array<float, kWindow> values{};
        std::size_t next = 0;  // where the next value goes
        std::size_t count = 0;
        std::uint64_t heard = 0;  // the book's clock at the last value
    };
    void _forgetOldest();

    std::size_t _maxMeters;
    std::unordered_map<std::int64_t, Entry> _entries;
    std::uint64_t _clock = 0;
};

}  // namespace quillaby::meter
