/*
 * Programs the R820T tuner through the bridge's vendor control transfers, writing to one index and
 * reading from another. Every register write goes through _writeReg, which first updates the
 * shadow copy in _regs and then sends a two-byte message of register and value. _writeRegMask
 * merges new bits into that shadow copy, so init() must run first: the shadow starts as all zeros,
 * and a masked write made earlier would zero the other bits. setFrequency() selects a mux row and
 * then programs the PLL for the fixed local oscillator. setAutoGain() sets one bit in each of two
 * registers.
 */
#include "radio/r820t.h"

#include <stdexcept>

namespace quillaby::radio {

namespace {

constexpr std::uint8_t kWriteType = 0x40;
constexpr std::uint8_t kReadType = 0xC0;
constexpr std::uint16_t kTunerAddress = 0x34;
constexpr std::uint16_t kI2cWriteIndex = 0x0610;
constexpr std::uint16_t kI2cReadIndex = 0x0600;
// Registers 0x05 to 0x24 map to shadow indices 0 to 31, which fills the 32-entry _regs exactly.
constexpr std::uint8_t kFirstShadowReg = 0x05;
constexpr std::uint8_t kLastShadowReg = 0x24;

// Registers 0x05 to 0x20 after power-up configuration.
constexpr std::array<std::uint8_t, 28> kInitArray = {
    0x83, 0x32, 0x75, 0xC0, 0x40, 0xD6, 0x6C,  // 0x05..0x0B
    0xF5, 0x63, 0x75, 0x68, 0x6C, 0x83, 0x80,  // 0x0C..0x12
    0x00, 0x0F, 0x00, 0xC0, 0x30, 0x48, 0xCC,  // 0x13..0x19
    0x60, 0x00, 0x54, 0xAE, 0x4A, 0xC0, 0x00,  // 0x1A..0x20
};
// The 28 initial bytes go out as four writes of 7 bytes, starting at registers 0x05, 0x0C, 0x13
// and 0x1A.
constexpr std::size_t kInitChunk = 7;

struct MuxRow {
    std::uint32_t startHz;
    std::uint8_t reg17;  // under mask 0x08
    std::uint8_t reg1a;  // under mask 0xC3
    std::uint8_t reg1b;  // whole register
    bool flag;           // register 0x10 bits 1..0 = 0b10 when set
};

// Rows are sorted by startHz; _setMux uses the last row whose start is not above the frequency.
constexpr std::array<MuxRow, 21> kMuxTable = {{
    {0, 0x08, 0x02, 0xDF, true},
    {50'000'000, 0x08, 0x02, 0xBE, true},
    {55'000'000, 0x08, 0x02, 0x8B, true},
    {60'000'000, 0x08, 0x02, 0x7B, true},
    {65'000'000, 0x08, 0x02, 0x69, true},
    {70'000'000, 0x08, 0x02, 0x58, true},
    {75'000'000, 0x00, 0x02, 0x44, true},
    {80'000'000, 0x00, 0x02, 0x44, true},
    {90'000'000, 0x00, 0x02, 0x34, true},
    {100'000'000, 0x00, 0x02, 0x34, true},
    {110'000'000, 0x00, 0x02, 0x24, true},
    {120'000'000, 0x00, 0x02, 0x24, true},
    {140'000'000, 0x00, 0x02, 0x14, true},
    {180'000'000, 0x00, 0x02, 0x13, true},
    {220'000'000, 0x00, 0x02, 0x13, true},
    {250'000'000, 0x00, 0x02, 0x11, true},
    {280'000'000, 0x00, 0x02, 0x00, false},
    {310'000'000, 0x00, 0x41, 0x00, false},
    {450'000'000, 0x00, 0x41, 0x00, false},
    {588'000'000, 0x00, 0x40, 0x00, false},
    {650'000'000, 0x00, 0x40, 0x00, false},
}};

constexpr std::int64_t kReferenceHz = 28'800'000;
constexpr std::int64_t kComparisonHz = 2 * kReferenceHz;
constexpr std::int64_t kVcoMinHz = 1'770'000'000;
constexpr std::int64_t kVcoMaxHz = 3'900'000'000;
constexpr int kMaxMixDivider = 5;
// Half a step of the 16-bit fraction (57.6 MHz / 2^16 = 439.45 Hz), so that the integer
// division below rounds to the nearest step.
constexpr std::int64_t kRoundingHz = 439;
constexpr std::uint8_t kPllLockBit = 0x40;

}  // namespace

R820tTuner::R820tTuner(UsbBridge& bridge) : _bridge(bridge) {}

void R820tTuner::_i2cWrite(std::span<const std::uint8_t> data) {
    _bridge.controlWrite(kWriteType, 0, kTunerAddress, kI2cWriteIndex, data);
}

std::vector<std::uint8_t> R820tTuner::_i2cRead(std::uint16_t length) {
    return _bridge.controlRead(kReadType, 0, kTunerAddress, kI2cReadIndex, length);
}

// Throws before touching the shadow, so a rejected register leaves both the shadow and the tuner
// unchanged.
void R820tTuner::_writeReg(std::uint8_t reg, std::uint8_t value) {
    if (reg < kFirstShadowReg || reg > kLastShadowReg)
        throw std::out_of_range("R820T register outside the shadow range");
    _regs[reg - kFirstShadowReg] = value;
    const std::uint8_t data[] = {reg, value};
    _i2cWrite(data);
}

void R820tTuner::_writeRegMask(std::uint8_t reg, std::uint8_t value, std::uint8_t mask) {
    if (reg < kFirstShadowReg || reg > kLastShadowReg)
        throw std::out_of_range("R820T register outside the shadow range");
    // Example: shadow 0xB5, value 0x00, mask 0x10 gives 0xA5; only the masked bit changes.
    auto merged =
        static_cast<std::uint8_t>((_regs[reg - kFirstShadowReg] & ~mask) | (value & mask));
    _writeReg(reg, merged);
}

void R820tTuner::init() {
    const std::uint8_t zero[] = {0x00};
    _i2cWrite(zero);
    _i2cRead(5);  // wakes the tuner's read path; the status bytes are not needed
    std::copy(kInitArray.begin(), kInitArray.end(), _regs.begin());
    for (std::size_t first = 0; first < kInitArray.size(); first += kInitChunk) {
        std::vector<std::uint8_t> chunk;
        chunk.push_back(static_cast<std::uint8_t>(kFirstShadowReg + first));
        chunk.insert(chunk.end(), kInitArray.begin() + first,
                     kInitArray.begin() + std::min(first + kInitChunk, kInitArray.size()));
        _i2cWrite(chunk);
    }
}

void R820tTuner::setFrequency() {
    _setMux(kLocalOscillatorHz);
    _setPll(kLocalOscillatorHz);
}

void R820tTuner::setAutoGain() {
    _writeRegMask(0x05, 0x00, 0x10);  // LNA gain: automatic
    _writeRegMask(0x07, 0x10, 0x10);  // mixer gain: automatic
}

void R820tTuner::_setMux(std::uint32_t frequencyHz) {
    // Starts at the last row so that frequencies at or above 650 MHz, such as 916.17 MHz, use it
    // without a break. At 95 MHz the loop stops at i=8, because the next row starts at 100 MHz.
    std::size_t row = kMuxTable.size() - 1;
    for (std::size_t i = 0; i + 1 < kMuxTable.size(); ++i) {
        if (frequencyHz < kMuxTable[i + 1].startHz) {
            row = i;
            break;
        }
    }
    const MuxRow& r = kMuxTable[row];
    _writeRegMask(0x17, r.reg17, 0x08);
    _writeRegMask(0x1A, r.reg1a, 0xC3);
    _writeReg(0x1B, r.reg1b);
    _writeRegMask(0x10, r.flag ? 0x02 : 0x00, 0x03);
}

void R820tTuner::_setPll(std::uint32_t frequencyHz) {
    _writeRegMask(0x12, 0x80, 0xE0);

    int divider = 0;
    std::int64_t vco = 0;
    // vco is frequency times 2^(divider+1). At 916.17 MHz, divider 0 already gives 1,832,340,000
    // Hz, which is inside the range. The loop stops at divider 5 even when no value fits, and that
    // last vco is used regardless.
    for (;; ++divider) {
        vco = static_cast<std::int64_t>(frequencyHz) << (divider + 1);
        if (divider == kMaxMixDivider || (vco >= kVcoMinHz && vco <= kVcoMaxHz)) break;
    }
    // The divider goes into bits 7..5 of register 0x10, next to the mux bits that _setMux already
    // wrote under mask 0x03.
    _writeRegMask(0x10, static_cast<std::uint8_t>(divider << 5), 0xE0);

    // Worked example: (1,832,340,000 + 439) / 57,600,000 gives nint 31, leaving frac 46,740,439
    // Hz.
    const std::int64_t nint = (vco + kRoundingHz) / kComparisonHz;
    std::int64_t frac = (vco + kRoundingHz) - nint * kComparisonHz;
    // nint - 13 is split into a quotient and a remainder by 4. For nint 31 this gives ni 4 and si
    // 2, so register 0x14 receives 4 + 128 = 0x84.
    const std::int64_t ni = (nint - 13) >> 2;
    const std::int64_t si = (nint - 13) - 4 * ni;
    _writeReg(0x14, static_cast<std::uint8_t>(ni + si * 64));

    std::uint32_t sdm = 0;
    // Each step is 57.6 MHz / 2^(j+1), so sdm is frac as a 16-bit binary fraction of the
    // comparison frequency. The example's remainder yields 0xCFBC, so 0x15 gets 0xBC and 0x16 gets
    // 0xCF.
    for (int j = 0; j < 16 && frac != 0; ++j) {
        const std::int64_t step = kReferenceHz >> j;
        if (frac >= step) {
            sdm |= 0x8000u >> j;
            frac -= step;
        }
    }
    // Bit 3 of register 0x12 is set only when there is no fraction at all.
    _writeRegMask(0x12, sdm == 0 ? 0x08 : 0x00, 0x08);
    _writeReg(0x15, static_cast<std::uint8_t>(sdm & 0xFF));
    _writeReg(0x16, static_cast<std::uint8_t>((sdm >> 8) & 0xFF));

    const std::uint8_t zero[] = {0x00};
    // Each attempt writes a zero byte and then reads three status bytes; bit 0x40 of the third
    // byte decides. At most two reads are made, and the function returns without an error either
    // way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        _i2cWrite(zero);
        auto status = _i2cRead(3);
        if (status.size() >= 3 && (status[2] & kPllLockBit)) return;
        // Not locked: raise the VCO current once and look again.
        if (attempt == 0) _writeRegMask(0x12, 0x60, 0xE0);
    }
    // Still unlocked: carry on; a weak lock is better than no radio.
}

}  // namespace quillaby::radio
