#pragma once
// The R820T tuner behind the demodulator's I2C repeater. The caller opens the repeater
// around every public call; the tuner never touches it.
// Thread safety: main thread only.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "radio/usb_bridge.h"

namespace quillaby::radio {

class R820tTuner {
  public:
    static constexpr std::uint32_t kLocalOscillatorHz = 916'170'000;

    explicit R820tTuner(UsbBridge& bridge);

    void init();
    void setFrequency();
    void setAutoGain();

  protected:
    void _writeReg(std::uint8_t reg, std::uint8_t value);
    void _writeRegMask(std::uint8_t reg, std::uint8_t value, std::uint8_t mask);
    void _i2cWrite(std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> _i2cRead(std::uint16_t length);
    void _setMux(std::uint32_t frequencyHz);
    void _setPll(std::uint32_t frequencyHz);

  private:
    UsbBridge& _bridge;
    // Registers 5..36 as last written: the tuner cannot be read back register by register,
    // so masked writes take their other bits from here.
    std::array<std::uint8_t, 32> _regs{};
};

}  // namespace quillaby::radio
