#pragma once
// The RTL2832U demodulator: raw sample output at 2,359,296 complex samples per second with
// a 3.57 MHz intermediate frequency, the R820T tuner behind its I2C repeater, and the bulk
// sample stream. Every setting is fixed; there is nothing to configure. The tuner is
// identified before anything is programmed into it.
// Thread safety: main thread only; the caller waits for each operation before the next.
#include <cstdint>
#include <memory>
#include <optional>

#include "radio/r820t.h"
#include "radio/tuner.h"
#include "radio/usb_bridge.h"

namespace quillaby::radio {

class Rtl2832uDriver {
  public:
    explicit Rtl2832uDriver(std::unique_ptr<UsbBridge> bridge);

    // Each throws UsbError with the failing transfer's message; later writes are not made.
    // init() throws UnsupportedTuner, after closing the repeater again, when the tuner is not
    // an R820T: nothing is written to it.
    void init();
    // Opens the dongle and names its tuner, programming none (a dongle the server does not
    // use). Throws UsbError.
    std::optional<TunerKind> probeTuner();
    // What init() or probeTuner() found; none before, or when no known tuner answered.
    std::optional<TunerKind> tuner() const { return _found; }
    void setSampleRate();
    void setFrequency();
    void setAutoGain();
    awaitable<void> startStream();
    IqStream& iqStream() { return _bridge->iqStream(); }
    awaitable<void> close() { return _bridge->close(); }

  private:
    void _writeReg(std::uint8_t block, std::uint16_t address, std::uint16_t value, int length);
    void _demodWrite(std::uint8_t page, std::uint8_t address, std::uint16_t value, int length);
    void _setI2cRepeater(bool on);
    void _setFir();
    void _initDemod();

    std::unique_ptr<UsbBridge> _bridge;
    R820tTuner _tuner;
    std::optional<TunerKind> _found;
};

}  // namespace quillaby::radio
