#pragma once
// Which tuner sits behind the demodulator. Each kind found on RTL2832U dongles answers at its
// own I2C bus address and names itself in an identification register, as its datasheet or
// register description gives them. Only the R820T family is driven here; the others are
// named, so that a household learns in one line what its dongle carries.
// Thread safety: main thread only, like the bridge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "radio/usb_bridge.h"

namespace quillaby::radio {

// The R820T2 answers exactly as the R820T does, so both are r820t.
enum class TunerKind : std::uint8_t { r820t, r828d, e4000, fc0012, fc0013, fc2580 };

// "R820T", "R828D", "E4000", "FC0012", "FC0013", "FC2580".
std::string_view tunerName(TunerKind kind);

// Reads each known tuner's identification register at its address, the R820T's first, and
// returns the first that names itself; none when no known tuner answers. Requires the
// demodulator's I2C repeater open. Nothing is written to a tuner but the number of the
// register to read. An address nobody answers is no error; any other failed transfer is
// (UsbError).
std::optional<TunerKind> identifyTuner(UsbBridge& bridge);

// The one line for a dongle whose tuner this server does not drive (none: no known tuner
// answered), printed at start and raised as the radio alert.
std::string unsupportedTunerText(std::optional<TunerKind> kind);

// init() found a tuner it does not drive; nothing was programmed.
class UnsupportedTuner : public UsbError {
  public:
    explicit UnsupportedTuner(std::optional<TunerKind> kind)
        : UsbError(unsupportedTunerText(kind)), _kind(kind) {}
    std::optional<TunerKind> kind() const { return _kind; }

  private:
    std::optional<TunerKind> _kind;
};

}  // namespace quillaby::radio
