#pragma once
// The one door to the dongle: vendor control transfers and the bulk sample stream. The
// drivers see only this interface, so they can be exercised against a recording bridge.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "radio/iq_stream.h"
#include "util/asio.h"

namespace quillaby::radio {

// what() is the text printed after "RTL-SDR error: "; code() the libusb return code behind
// it, 0 when there is none.
class UsbError : public std::runtime_error {
  public:
    explicit UsbError(const std::string& message, int code = 0)
        : std::runtime_error(message), _code(code) {}
    int code() const { return _code; }

  private:
    int _code;
};

// Thread safety: main thread only.
class UsbBridge {
  public:
    virtual ~UsbBridge() = default;

    // Synchronous: short start-up transfers that block the event loop for at most their
    // 1,000 ms libusb time-out. All of them throw UsbError.
    virtual void open() = 0;
    virtual void controlWrite(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                              std::uint16_t index, std::span<const std::uint8_t> data) = 0;
    virtual std::vector<std::uint8_t> controlRead(std::uint8_t requestType, std::uint8_t request,
                                                  std::uint16_t value, std::uint16_t index,
                                                  std::uint16_t length) = 0;

    virtual awaitable<void> startStream() = 0;
    // Never fails.
    virtual awaitable<void> stopStream() = 0;
    virtual IqStream& iqStream() = 0;
    // Releases whatever is held; may be called in any state and again.
    virtual awaitable<void> close() = 0;
};

}  // namespace quillaby::radio
