/*
 * Drives the RTL2832U by packing register writes into the value and index fields of vendor control
 * writes through the owned bridge. The R820T tuner shares that bridge, and every call into it is
 * bracketed by opening and then closing the I2C repeater. init() and probeTuner() both open the
 * bridge, set up the demodulator and identify the tuner; only init() programs it. Sample rate, IF
 * offset and frequency are fixed constants. startStream() resets the bulk FIFO before handing off
 * to the bridge.
 */
#include "radio/rtl2832u.h"

#include <array>

namespace quillaby::radio {

namespace {

constexpr std::uint8_t kWriteType = 0x40;

// Sixteen low-pass coefficients, packed: eight signed bytes, then eight 12-bit values two
// per three bytes.
constexpr std::array<std::uint8_t, 20> kFirTable = {0xCA, 0xDC, 0xD7, 0xD8, 0xE0, 0xF2, 0x0E,
                                                    0x35, 0x06, 0x50, 0x9C, 0x0D, 0x71, 0x11,
                                                    0x14, 0x71, 0x74, 0x19, 0x41, 0xA5};
constexpr std::uint8_t kFirFirstReg = 0x1C;

// Block numbers of the USB controller and the system registers.
constexpr std::uint8_t kUsbBlock = 1;
constexpr std::uint8_t kSysBlock = 2;

// A register value as it travels: one byte, or two with the high byte first.
class RegisterBytes {
  public:
    // Value 0x030D with length 2 travels as 0x03 0x0D; with length 1 only the low byte goes. Any
    // length other than 2 counts as 1.
    RegisterBytes(std::uint16_t value, int length)
        : _bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)},
          _length(length == 2 ? 2 : 1) {}
    std::span<const std::uint8_t> span() const {
        return std::span<const std::uint8_t>(_bytes).last(_length);
    }

  private:
    std::array<std::uint8_t, 2> _bytes;
    std::size_t _length;
};

}  // namespace

// _bridge is declared before _tuner, so it already holds the bridge when the tuner takes a
// reference to it.
Rtl2832uDriver::Rtl2832uDriver(std::unique_ptr<UsbBridge> bridge)
    : _bridge(std::move(bridge)), _tuner(*_bridge) {}

void Rtl2832uDriver::_writeReg(std::uint8_t block, std::uint16_t address, std::uint16_t value,
                               int length) {
    const RegisterBytes data(value, length);
    // The address rides in the value field and the block in the index, so kSysBlock gives index
    // 0x0210.
    _bridge->controlWrite(kWriteType, 0, address, static_cast<std::uint16_t>((block << 8) | 0x10),
                          data.span());
}

void Rtl2832uDriver::_demodWrite(std::uint8_t page, std::uint8_t address, std::uint16_t value,
                                 int length) {
    const RegisterBytes data(value, length);
    // Page 1, register 0x9F becomes value 0x9F20 and index 0x0011.
    _bridge->controlWrite(kWriteType, 0, static_cast<std::uint16_t>((address << 8) | 0x20),
                          static_cast<std::uint16_t>(page | 0x10), data.span());
}

void Rtl2832uDriver::_setI2cRepeater(bool on) {
    // The two values differ only in bit 3; 0x10 is also the value the reset pulses end on.
    _demodWrite(1, 0x01, on ? 0x18 : 0x10, 1);
}

void Rtl2832uDriver::_setFir() {
    // The 20 table bytes go to page-1 registers 0x1C through 0x2F, one byte at a time.
    for (std::size_t i = 0; i < kFirTable.size(); ++i)
        _demodWrite(1, static_cast<std::uint8_t>(kFirFirstReg + i), kFirTable[i], 1);
}

void Rtl2832uDriver::_initDemod() {
    _writeReg(kSysBlock, 0x300B, 0x22, 1);
    _writeReg(kSysBlock, 0x3000, 0xE8, 1);
    _demodWrite(1, 0x01, 0x14, 1);  // pulse bit 2 of page-1 register 0x01
    _demodWrite(1, 0x01, 0x10, 1);
    _demodWrite(1, 0x15, 0x00, 1);
    for (std::uint8_t reg = 0x16; reg <= 0x1B; ++reg) _demodWrite(1, reg, 0x00, 1);
    _setFir();
    _demodWrite(0, 0x19, 0x05, 1);
    _demodWrite(1, 0x93, 0xF0, 1);
    _demodWrite(1, 0x94, 0x0F, 1);
    _demodWrite(1, 0x11, 0x00, 1);
    _demodWrite(1, 0x04, 0x00, 1);
    _demodWrite(0, 0x61, 0x60, 1);
    _demodWrite(0, 0x06, 0x80, 1);
    _demodWrite(1, 0xB1, 0x1B, 1);
    _demodWrite(0, 0x0D, 0x83, 1);
}

void Rtl2832uDriver::init() {
    _bridge->open();
    _initDemod();
    _setI2cRepeater(true);
    _found = identifyTuner(*_bridge);
    // The repeater is closed again before the throw, so a rejected dongle is never left with it
    // open.
    if (_found != TunerKind::r820t) {
        _setI2cRepeater(false);
        throw UnsupportedTuner(_found);
    }
    _tuner.init();
    _setI2cRepeater(false);
    // Repeats the bit-2 pulse from _initDemod after the tuner is initialised; setSampleRate ends
    // with the same pulse.
    _demodWrite(1, 0x01, 0x14, 1);
    _demodWrite(1, 0x01, 0x10, 1);
}

std::optional<TunerKind> Rtl2832uDriver::probeTuner() {
    _bridge->open();
    _initDemod();
    _setI2cRepeater(true);
    // No tuner check is made here, so an unknown tuner returns an empty optional instead of
    // throwing.
    _found = identifyTuner(*_bridge);
    _setI2cRepeater(false);
    return _found;
}

void Rtl2832uDriver::setSampleRate() {
    // 28.8 MHz * 2^22 / 2,359,296 = 0x030D4000, written as two 16-bit halves.
    _demodWrite(1, 0x9F, 0x030D, 2);
    _demodWrite(1, 0xA1, 0x4000, 2);
    _demodWrite(1, 0x01, 0x14, 1);
    _demodWrite(1, 0x01, 0x10, 1);
}

void Rtl2832uDriver::setFrequency() {
    // -(3.57 MHz * 2^22 / 28.8 MHz) in 22-bit two's complement: 0x381112.
    _demodWrite(1, 0x19, 0x38, 1);
    _demodWrite(1, 0x1A, 0x11, 1);
    _demodWrite(1, 0x1B, 0x12, 1);
    _setI2cRepeater(true);
    _tuner.setFrequency();
    _setI2cRepeater(false);
}

void Rtl2832uDriver::setAutoGain() {
    _setI2cRepeater(true);
    _tuner.setAutoGain();
    _setI2cRepeater(false);
}

awaitable<void> Rtl2832uDriver::startStream() {
    // Writing 0x1002 and then 0x0000 gives the reset its pulse; the bridge's stream starts only
    // after both writes succeed.
    _writeReg(kUsbBlock, 0x2148, 0x1002, 2);  // reset the bulk endpoint FIFO
    _writeReg(kUsbBlock, 0x2148, 0x0000, 2);
    co_await _bridge->startStream();
}

}  // namespace quillaby::radio
