#pragma once
// Runs synthesised signals through a decoder and relates what comes out to the manifest.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/parsers/r900.h"
#include "decoder/parsers/scm.h"
#include "synth.h"

namespace quillaby::decoder::testing {

struct Found {
    std::int64_t block;
    MeterMessage message;
};

inline RtlDecoder& allocateBoth(RtlDecoder& decoder) {
    decoder.registerParser(std::make_unique<R900Parser>());
    decoder.registerParser(std::make_unique<ScmParser>());
    decoder.allocate();
    return decoder;
}

inline std::vector<Found> decodeAll(RtlDecoder& decoder, std::span<const std::uint8_t> samples) {
    std::vector<Found> found;
    const auto step = static_cast<std::size_t>(decoder.blockBytes());
    for (std::size_t at = 0, block = 0; at + step <= samples.size(); at += step, ++block) {
        for (MeterMessage& m : decoder.decode(samples.subspan(at, step))) {
            found.push_back({static_cast<std::int64_t>(block), std::move(m)});
        }
    }
    return found;
}

inline std::vector<Found> decodeAll(std::span<const std::uint8_t> samples) {
    RtlDecoder decoder;
    return decodeAll(allocateBoth(decoder), samples);
}

inline bool sameReading(const MeterMessage& m, const iqgen::Packet& p) {
    return std::string(meter::protocolName(m.protocol)) == iqgen::protocolName(p.protocol) &&
           m.ertId == p.ertId && m.ertType == p.ertType && m.consumption == p.consumption;
}

// The decoder block (both parsers registered) whose search window holds the first sample of
// a packet: a decision is searched a whole packet and one symbol after its window starts.
inline std::int64_t searchBlock(std::int64_t startSample) {
    return (startSample + 116 * 144 + 144) / 8192;
}

}  // namespace quillaby::decoder::testing
