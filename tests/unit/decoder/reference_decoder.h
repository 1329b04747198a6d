#pragma once
// A deliberately plain rendering of the decoding algorithms, step by step and buffer by buffer,
// to check the fast decoder against. Magnitudes are the published table scaled by 65025, i.e.
// the integers (255 - 2v)^2, so every running sum is an exact integer held in a double and
// ties are seen as ties; the scale changes no sign and no comparison.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillaby::decoder::testing {

struct ReferenceMessage {
    std::string msgType;
    std::int64_t ertId = 0;
    std::int64_t ertType = 0;
    std::int64_t consumption = 0;
    bool operator==(const ReferenceMessage&) const = default;
};

class ReferenceDecoder {
  public:
    ReferenceDecoder(bool withR900, bool withScm);

    std::int64_t blockBytes() const { return _blockSamples * 2; }
    std::vector<ReferenceMessage> decode(std::span<const std::uint8_t> block);
    const std::vector<int>& quantized() const { return _quantized; }

  private:
    struct Protocol {
        std::string name;
        std::string preamble;
        std::int64_t preambleSymbols;
        std::int64_t packetSymbols;
    };
    struct Slice {
        std::int64_t index;
        std::string bits;
        std::vector<int> bytes;
    };

    std::vector<std::int64_t> search(const std::string& preamble);
    std::vector<Slice> slice(const std::vector<std::int64_t>& positions);
    // A reading with the index of the slice it was made from.
    struct Placed {
        ReferenceMessage message;
        std::int64_t index;
    };
    struct Remembered {
        ReferenceMessage message;
        std::int64_t streamPosition;
    };
    std::vector<Placed> parseScm(const std::vector<Slice>& slices);
    std::vector<Placed> parseR900(const std::vector<Slice>& slices);

    std::vector<Protocol> _protocols;
    std::int64_t _w = 72;
    std::int64_t _sps = 144;
    std::int64_t _preambleSamples = 0;
    std::int64_t _packetSymbols = 0;
    std::int64_t _packetSamples = 0;
    std::int64_t _blockSamples = 0;
    std::int64_t _bufferSamples = 0;

    std::vector<double> _signal;
    std::vector<int> _quantized;
    std::vector<double> _lut;

    std::vector<double> _r900Signal;
    std::vector<int> _r900Quantized;
    bool _withR900 = false;
    // Readings of the blocks so far with the stream position of their preamble.
    std::vector<Remembered> _accepted;
    std::int64_t _blocks = 0;
};

}  // namespace quillaby::decoder::testing
