#pragma once
// Synthesised dongle signals: cu8 samples at 2,359,296 samples/s carrying on-off keyed SCM
// and R900 packets in noise, with the impairments of a real receiver, and a manifest of what
// was sent where. The output depends only on the packets and options (seed included).
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace quillaby::iqgen {

inline constexpr std::int64_t kSampleRate = 2'359'296;
inline constexpr std::int64_t kSamplesPerChip = 72;

// IDM and NetIDM send the same frame in two layouts; which one a receiver reads depends on
// how it is set up for the meter.
enum class Protocol { Scm, R900, ScmPlus, Idm, NetIdm };
std::string_view protocolName(Protocol protocol);  // "SCM", "R900", "SCM+", "IDM", "NetIDM"

struct Packet {
    Protocol protocol = Protocol::Scm;
    std::int64_t ertId = 0;        // SCM: 26 bits, the others: 32 bits
    std::int64_t ertType = 0;      // SCM: 4 bits, the others: 8 bits
    std::int64_t consumption = 0;  // SCM, R900: 24 bits, the others: 32 bits
    // Damage after the check bits are made: R900 changes payload symbol `corrupt` (0-20),
    // the others flip packet bit `corrupt` (SCM 0-95, SCM+ 0-127, IDM/NetIDM 0-735). -1 sends
    // the packet intact.
    int corrupt = -1;
    // When not empty, these chips (0/1) are sent instead of the encoded packet.
    std::vector<std::uint8_t> chips{};
    std::int64_t generation = 0;  // NetIDM: 24 bits
};

struct SynthOptions {
    // Power of the carrier during an "on" chip over the noise power of the whole band, in
    // dB; +infinity sends no noise at all (only the 8-bit rounding).
    double snrDb = 30.0;
    double amplitude = 40.0;  // carrier amplitude in ADC counts
    double carrierOffsetHz = 0.0;
    double dcOffsetI = 0.0;  // ADC counts
    double dcOffsetQ = 0.0;
    // How fast the dongle's sample clock runs against the meter's chip clock, in ppm.
    double clockPpm = 0.0;
    std::int64_t leadSamples = 20'000;   // noise before the first packet
    std::int64_t gapMinSamples = 4'000;  // noise between packets, drawn uniformly
    std::int64_t gapMaxSamples = 20'000;
    // Noise after the last packet, enough for a receiver to search it: the decoder searches
    // a packet's start once the longest packet it knows (IDM, 105,984 samples) lies behind it.
    std::int64_t tailSamples = 120'000;
    // The total length is rounded up to a multiple of this many samples (0: not rounded).
    std::int64_t wholeBlockSamples = 8192;
    std::uint64_t seed = 1;
};

struct ManifestEntry {
    Packet packet;
    std::int64_t startSample = 0;  // first sample of the first chip
    std::int64_t endSample = 0;    // one past the last sample of the last chip
    std::int64_t startByte() const { return 2 * startSample; }
    std::int64_t endByte() const { return 2 * endSample; }
};

struct Signal {
    std::vector<std::uint8_t> samples;  // interleaved I/Q, I first
    std::vector<ManifestEntry> manifest;
};

// Throws std::invalid_argument for a field out of its range or a bad option.
Signal synthesise(const std::vector<Packet>& packets, const SynthOptions& options);

// Building blocks, exposed so tests can craft packets of their own.
std::array<std::uint8_t, 12> scmPacketBytes(const Packet& packet);  // bits 0-95, CRC included
// The whole packet, both CRCs included. Fields the packet carries beyond id, type,
// consumption and generation have fixed plausible values (SCM+ tamper 0x4900; IDM version 4,
// interval count 0x21, programming state 0x42, intervals 1, 2, 3 then zeros, time offset
// 0x0100).
std::array<std::uint8_t, 16> scmPlusPacketBytes(const Packet& packet);
std::array<std::uint8_t, 92> idmPacketBytes(const Packet& packet);  // IDM or NetIDM layout
std::array<std::uint8_t, 21> r900Symbols(const Packet& packet);     // check symbols included
std::array<std::uint8_t, 5> r900CheckSymbols(std::span<const std::uint8_t, 16> data);
std::array<std::uint8_t, 42> r900Digits(std::span<const std::uint8_t, 21> symbols);
// Manchester chips of bits ('0'/'1' text): a 1 is sent as on-off, a 0 as off-on.
std::vector<std::uint8_t> manchesterChips(std::string_view bits);
// The R900 preamble followed by four chips per digit (0-5).
std::vector<std::uint8_t> r900ChipsFromDigits(std::span<const std::uint8_t> digits);
// Everything that goes on air for the packet, corruption applied.
std::vector<std::uint8_t> packetChips(const Packet& packet);

}  // namespace quillaby::iqgen
