/*
 * Builds the cu8 test signal. Each Packet is first turned into its protocol's bytes, or into R900
 * symbols, with range checks, check values and optional damage. It is then turned into a chip
 * sequence, and synthesise lays the chips of all packets one after another in Gaussian noise. SCM,
 * SCM+ and IDM/NetIDM bytes are Manchester coded bit by bit. R900's 16 data symbols gain five
 * check symbols and are split into base-6 digit pairs, and each digit becomes four chips after a
 * Manchester-coded preamble. One seeded generator supplies the gaps, then the carrier phases, then
 * the per-sample noise, in that order.
 */
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

#include "decoder/crc.h"
#include "decoder/parsers/gf.h"

namespace quillaby::iqgen {

namespace {

constexpr std::string_view kScmPreamble = "111110010101001100000";
constexpr std::string_view kR900Preamble = "00000000000000001110010101100100";

// Chips that carry energy for each digit 0-5.
constexpr std::array<std::array<std::uint8_t, 4>, 6> kDigitChips = {{
    {0, 0, 1, 1},
    {0, 1, 0, 1},
    {0, 1, 1, 0},
    {1, 1, 0, 0},
    {1, 0, 1, 0},
    {1, 0, 0, 1},
}};

// Accepts 0 through 2^bits − 1. With bits 4, 15 passes, while 16 or −1 throws invalid_argument
// naming the field.
void requireRange(std::int64_t value, int bits, const char* what) {
    if (value < 0 || value >= (std::int64_t{1} << bits)) {
        throw std::invalid_argument(std::string(what) + " out of range: " + std::to_string(value));
    }
}

// Appends `width` bits of value, most significant first.
void appendBits(std::string& bits, std::int64_t value, int width) {
    // Bits above width are dropped, so value 21 with width 4 appends 0101. Callers therefore pass
    // values that are already range-checked or masked.
    for (int i = width - 1; i >= 0; --i) bits.push_back((value >> i) & 1 ? '1' : '0');
}

void putBigEndian(std::span<std::uint8_t> bytes, std::size_t at, std::size_t width,
                  std::int64_t value) {
    for (std::size_t i = 0; i < width; ++i) {
        // Takes the low width bytes of value, most significant first. For example, 0x4900 with
        // width 2 at 12 gives bytes[12]=0x49 and bytes[13]=0x00. at + width must lie inside bytes.
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    }
}

void corruptBit(std::span<std::uint8_t> bytes, int bit, const char* what) {
    // A negative bit means no damage.
    if (bit < 0) return;
    if (static_cast<std::size_t>(bit) >= 8 * bytes.size()) {
        throw std::invalid_argument(std::string(what) + " corrupt bit out of range");
    }
    // Bits are numbered from the most significant bit of byte 0, so bit 10 flips 0x20 in bytes[1].
    bytes[static_cast<std::size_t>(bit) / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
}

std::string bitsOf(std::span<const std::uint8_t> bytes) {
    std::string bits;
    for (std::uint8_t b : bytes) appendBits(bits, b, 8);
    return bits;
}

std::string scmBits(const Packet& p) {
    const std::array<std::uint8_t, 12> bytes = scmPacketBytes(p);
    std::string bits;
    for (std::uint8_t b : bytes) appendBits(bits, b, 8);
    return bits;
}

}  // namespace

std::string_view protocolName(Protocol protocol) {
    switch (protocol) {
        case Protocol::Scm:
            return "SCM";
        case Protocol::R900:
            return "R900";
        case Protocol::ScmPlus:
            return "SCM+";
        case Protocol::Idm:
            return "IDM";
        case Protocol::NetIdm:
            return "NetIDM";
    }
    return "?";
}

std::array<std::uint8_t, 12> scmPacketBytes(const Packet& p) {
    requireRange(p.ertId, 26, "SCM ERT id");
    requireRange(p.ertType, 4, "SCM message type");
    requireRange(p.consumption, 24, "SCM consumption");
    std::string bits(kScmPreamble);
    // The 26-bit id is split: its top two bits go here and its low 24 bits go at the end.
    appendBits(bits, p.ertId >> 24, 2);
    appendBits(bits, 0, 3);
    appendBits(bits, p.ertType, 4);
    appendBits(bits, 0, 2);
    appendBits(bits, p.consumption, 24);
    appendBits(bits, p.ertId & 0xFFFFFF, 24);
    std::array<std::uint8_t, 12> bytes{};
    // The preamble and the five fields make exactly 80 bits, which are packed most significant
    // first into bytes 0 to 9.
    for (std::size_t i = 0; i < 80; ++i) {
        bytes[i / 8] = static_cast<std::uint8_t>((bytes[i / 8] << 1) | (bits[i] == '1'));
    }
    // The CRC covers bytes 2 to 9 only, leaving out the first two bytes.
    const std::uint16_t crc = decoder::Crc().checksum(std::span(bytes).subspan(2, 8));
    bytes[10] = static_cast<std::uint8_t>(crc >> 8);
    bytes[11] = static_cast<std::uint8_t>(crc & 0xFF);
    // Damage is applied after the CRC, so the CRC stays that of the undamaged bytes. Valid bits
    // are 0 to 95, counted as in corruptBit.
    if (p.corrupt >= 0) {
        if (p.corrupt >= 96) throw std::invalid_argument("SCM corrupt bit out of range");
        bytes[static_cast<std::size_t>(p.corrupt / 8)] ^=
            static_cast<std::uint8_t>(0x80 >> (p.corrupt % 8));
    }
    return bytes;
}

std::array<std::uint8_t, 16> scmPlusPacketBytes(const Packet& p) {
    requireRange(p.ertId, 32, "SCM+ ERT id");
    requireRange(p.ertType, 8, "SCM+ type");
    requireRange(p.consumption, 32, "SCM+ consumption");
    // The three leading bytes are fixed, and every other byte starts at zero.
    std::array<std::uint8_t, 16> bytes{0x16, 0xA3, 0x1E};
    bytes[3] = static_cast<std::uint8_t>(p.ertType);
    putBigEndian(bytes, 4, 4, p.ertId);
    putBigEndian(bytes, 8, 4, p.consumption);
    putBigEndian(bytes, 12, 2, 0x4900);
    // The GenibusCrc of bytes 2 to 13 is stored big-endian in bytes 14 and 15, before any damage
    // is applied.
    putBigEndian(bytes, 14, 2, decoder::GenibusCrc().checksum(std::span(bytes).subspan(2, 12)));
    corruptBit(bytes, p.corrupt, "SCM+");
    return bytes;
}

std::array<std::uint8_t, 92> idmPacketBytes(const Packet& p) {
    const bool net = p.protocol == Protocol::NetIdm;
    requireRange(p.ertId, 32, "IDM ERT id");
    requireRange(p.ertType, 8, "IDM type");
    requireRange(p.consumption, 32, "IDM consumption");
    // Generation is range-checked for plain IDM as well, although only NetIDM writes it.
    requireRange(p.generation, 24, "NetIDM generation");
    std::array<std::uint8_t, 92> bytes{0x55, 0x55, 0x16, 0xA3, 0x1C, 0x5C, 0xC6, 0x04};
    bytes[8] = static_cast<std::uint8_t>(p.ertType);
    putBigEndian(bytes, 9, 4, p.ertId);
    bytes[13] = 0x21;  // interval count
    bytes[14] = 0x42;  // programming state
    if (net) {
        putBigEndian(bytes, 28, 3, p.generation);
        putBigEndian(bytes, 34, 4, p.consumption);
    } else {
        putBigEndian(bytes, 29, 4, p.consumption);
    }
    // Intervals 1, 2, 3: nine-bit values from byte 33 on (IDM), 14-bit values from byte 38
    // on (NetIDM), most significant bit first.
    const std::size_t firstBit = net ? 38 * 8 : 33 * 8;
    const std::size_t width = net ? 14 : 9;
    for (std::size_t n = 0; n < 3; ++n) {
        const std::size_t at = firstBit + n * width;
        for (std::size_t k = 0; k < width; ++k) {
            // Writes the value n + 1, so intervals 1, 2 and 3 hold 1, 2 and 3. For IDM, interval 2
            // starts at bit 264 + 9 = 273; value 2 sets only its bit k=7, which is bit 280, the
            // 0x80 bit of byte 35.
            if (((n + 1) >> (width - 1 - k)) & 1) {
                bytes[(at + k) / 8] |= static_cast<std::uint8_t>(0x80 >> ((at + k) % 8));
            }
        }
    }
    putBigEndian(bytes, 86, 2, 0x0100);
    const decoder::GenibusCrc crc;
    // The first check covers only the id bytes 9 to 12.
    putBigEndian(bytes, 88, 2, crc.checksum(std::span(bytes).subspan(9, 4)));
    // The second check covers bytes 4 to 89, which include the first check, so the two must be
    // written in this order.
    putBigEndian(bytes, 90, 2, crc.checksum(std::span(bytes).subspan(4, 86)));
    corruptBit(bytes, p.corrupt, "IDM");
    return bytes;
}

std::array<std::uint8_t, 5> r900CheckSymbols(std::span<const std::uint8_t, 16> data) {
    static const decoder::GaloisField gf;
    // Generator with the roots whose syndromes the receiver computes, highest power first.
    std::array<std::uint8_t, 6> g{1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        // Exponent indices wrap modulo 31, so i from 0 to 4 takes exponents 29, 30, 0, 1, 2.
        const std::uint8_t root = gf.expTable()[static_cast<std::size_t>((i + 29) % 31)];
        // Multiplies g by (x + root) in place. Coefficients are updated from the top down, so each
        // one adds root times the lower coefficient from before this round.
        for (int k = i + 1; k >= 1; --k) {
            g[static_cast<std::size_t>(k)] ^= gf.mul(root, g[static_cast<std::size_t>(k - 1)]);
        }
    }
    // Remainder of the message (16 symbols and 10 zeros, times x^5) by the generator.
    std::array<std::uint8_t, 5> rem{};
    auto feed = [&](std::uint8_t symbol) {
        // The feedback is the incoming symbol plus the leading remainder symbol. The remainder
        // shifts one place and adds feedback times g's coefficients 1 to 5, which divides by g one
        // symbol at a time.
        const std::uint8_t fb = symbol ^ rem[0];
        for (std::size_t k = 0; k < 4; ++k) rem[k] = rem[k + 1] ^ gf.mul(fb, g[k + 1]);
        rem[4] = gf.mul(fb, g[5]);
    };
    for (std::uint8_t symbol : data) feed(symbol);
    for (int i = 0; i < 10; ++i) feed(0);
    return rem;
}

std::array<std::uint8_t, 21> r900Symbols(const Packet& p) {
    requireRange(p.ertId, 32, "R900 ERT id");
    requireRange(p.ertType, 8, "R900 message type");
    requireRange(p.consumption, 24, "R900 consumption");
    std::string bits;
    appendBits(bits, p.ertId, 32);
    appendBits(bits, p.ertType, 8);
    appendBits(bits, 0, 8);
    appendBits(bits, p.consumption, 24);
    appendBits(bits, 0, 8);
    std::array<std::uint8_t, 21> symbols{};
    // The fields total exactly 80 bits, which are read five at a time, most significant first,
    // into 16 symbols of 0 to 31.
    for (std::size_t n = 0; n < 16; ++n) {
        for (std::size_t b = 0; b < 5; ++b) {
            symbols[n] = static_cast<std::uint8_t>((symbols[n] << 1) | (bits[5 * n + b] == '1'));
        }
    }
    const std::array<std::uint8_t, 5> check =
        r900CheckSymbols(std::span<const std::uint8_t, 16>(symbols.data(), 16));
    std::copy(check.begin(), check.end(), symbols.begin() + 16);
    if (p.corrupt >= 0) {
        if (p.corrupt >= 21) throw std::invalid_argument("R900 corrupt symbol out of range");
        // Flipping the low bit keeps the symbol within 0 to 31, so its digits below stay within 0
        // to 5. Damage is applied after the check symbols are computed.
        symbols[static_cast<std::size_t>(p.corrupt)] ^= 1;
    }
    return symbols;
}

std::array<std::uint8_t, 42> r900Digits(std::span<const std::uint8_t, 21> symbols) {
    std::array<std::uint8_t, 42> digits{};
    for (std::size_t n = 0; n < 21; ++n) {
        // Each symbol becomes two base-6 digits: 23 gives 3 and 5, and 31 gives 5 and 1.
        digits[2 * n] = static_cast<std::uint8_t>(symbols[n] / 6);
        digits[2 * n + 1] = static_cast<std::uint8_t>(symbols[n] % 6);
    }
    return digits;
}

std::vector<std::uint8_t> manchesterChips(std::string_view bits) {
    std::vector<std::uint8_t> chips;
    chips.reserve(2 * bits.size());
    for (char b : bits) {
        // A 1 becomes the chip pair 1 then 0, and a 0 becomes 0 then 1, so there are two chips per
        // bit.
        chips.push_back(b == '1' ? 1 : 0);
        chips.push_back(b == '1' ? 0 : 1);
    }
    return chips;
}

std::vector<std::uint8_t> r900ChipsFromDigits(std::span<const std::uint8_t> digits) {
    std::vector<std::uint8_t> chips = manchesterChips(kR900Preamble);
    for (std::uint8_t d : digits) {
        // Digits from r900Digits are at most 5; the check guards the table index for any other
        // span.
        if (d > 5) throw std::invalid_argument("R900 digit out of range");
        chips.insert(chips.end(), kDigitChips[d].begin(), kDigitChips[d].end());
    }
    return chips;
}

std::vector<std::uint8_t> packetChips(const Packet& p) {
    // Chips given directly are sent as they are, skipping every builder and range check.
    if (!p.chips.empty()) return p.chips;
    switch (p.protocol) {
        case Protocol::Scm:
            return manchesterChips(scmBits(p));
        case Protocol::ScmPlus:
            return manchesterChips(bitsOf(scmPlusPacketBytes(p)));
        case Protocol::Idm:
        case Protocol::NetIdm:
            return manchesterChips(bitsOf(idmPacketBytes(p)));
        case Protocol::R900:
            break;
    }
    // Only R900 reaches here, by the break above.
    const std::array<std::uint8_t, 21> symbols = r900Symbols(p);
    return r900ChipsFromDigits(r900Digits(symbols));
}

Signal synthesise(const std::vector<Packet>& packets, const SynthOptions& o) {
    // !(amplitude >= 0) also rejects NaN, and the ppm bound keeps the chip length factor positive.
    if (o.leadSamples < 0 || o.tailSamples < 0 || o.gapMinSamples < 0 ||
        o.gapMaxSamples < o.gapMinSamples || o.wholeBlockSamples < 0 || !(o.amplitude >= 0) ||
        std::isnan(o.snrDb) || !(o.clockPpm > -1e5 && o.clockPpm < 1e5)) {
        throw std::invalid_argument("synthesise: bad options");
    }
    std::mt19937_64 rng(o.seed);
    // For example, +100 ppm makes each chip last 1.0001 times kSamplesPerChip samples.
    const double samplesPerChip = kSamplesPerChip * (1.0 + o.clockPpm * 1e-6);

    Signal signal;
    std::vector<std::vector<std::uint8_t>> chips;
    std::int64_t at = o.leadSamples;
    std::uniform_int_distribution<std::int64_t> gap(o.gapMinSamples, o.gapMaxSamples);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // The first packet starts right after the lead; each later one follows a uniform gap drawn
        // from gapMin to gapMax.
        if (i > 0) at += gap(rng);
        chips.push_back(packetChips(packets[i]));
        const auto length = static_cast<std::int64_t>(
            std::ceil(static_cast<double>(chips.back().size()) * samplesPerChip));
        signal.manifest.push_back(ManifestEntry{packets[i], at, at + length});
        at += length;
    }
    std::int64_t total = at + o.tailSamples;
    if (o.wholeBlockSamples > 0) {
        // Rounds the total up to whole blocks: 1000 samples with blocks of 256 become 1024.
        total = (total + o.wholeBlockSamples - 1) / o.wholeBlockSamples * o.wholeBlockSamples;
    }

    std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
    std::vector<double> phases;
    // Phases are drawn only after every gap, so the gaps for a given seed do not depend on the
    // phase draws.
    for (std::size_t i = 0; i < packets.size(); ++i) phases.push_back(phase(rng));

    // Noise per component is set so that amplitude² over the total noise power 2σ² equals the SNR.
    // For amplitude 100 at 20 dB, σ = 100/√200 ≈ 7.07. A +∞ SNR gives no noise.
    const double sigma = std::isinf(o.snrDb) && o.snrDb > 0
                             ? 0.0
                             : o.amplitude / std::sqrt(2.0 * std::pow(10.0, o.snrDb / 10.0));
    // Phase advances by step per sample from sample 0, so the carrier offset is continuous across
    // each packet.
    const double step = 2.0 * std::numbers::pi * o.carrierOffsetHz / kSampleRate;
    const std::complex<double> dc(o.dcOffsetI, o.dcOffsetQ);
    std::normal_distribution<double> normal(0.0, 1.0);
    auto toByte = [](double x) {
        // Centres at 128, floors and clamps, so −0.3 gives 127 and 300 gives 255.
        return static_cast<std::uint8_t>(std::clamp(std::floor(x + 128.0), 0.0, 255.0));
    };

    signal.samples.resize(2 * static_cast<std::size_t>(total));
    std::size_t next = 0;  // the packet at or after the current sample
    for (std::int64_t n = 0; n < total; ++n) {
        const double ni = normal(rng);
        const double nq = normal(rng);
        std::complex<double> v = dc + sigma * std::complex<double>(ni, nq);
        while (next < signal.manifest.size() && signal.manifest[next].endSample <= n) ++next;
        if (next < signal.manifest.size() && signal.manifest[next].startSample <= n) {
            const std::vector<std::uint8_t>& c = chips[next];
            // The chip index is the floor of the elapsed samples divided by the chip length.
            // Because the length was rounded up, the last sample can fall past the final chip, and
            // the size check below skips it.
            const auto chip = static_cast<std::size_t>(
                static_cast<double>(n - signal.manifest[next].startSample) / samplesPerChip);
            if (chip < c.size() && c[chip] != 0) {
                v += std::polar(o.amplitude, phases[next] + step * static_cast<double>(n));
            }
        }
        signal.samples[2 * static_cast<std::size_t>(n)] = toByte(v.real());
        signal.samples[2 * static_cast<std::size_t>(n) + 1] = toByte(v.imag());
    }
    return signal;
}

}  // namespace quillaby::iqgen
