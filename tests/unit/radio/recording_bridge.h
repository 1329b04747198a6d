#pragma once
// A UsbBridge that records every call in order and answers reads from a script.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "radio/usb_bridge.h"

namespace quillaby::radio::test {

struct Call {
    enum Kind { Open, Write, Read, StartStream, StopStream, Close } kind;
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::vector<std::uint8_t> data;  // written bytes
    std::uint16_t length = 0;        // bytes asked for by a read

    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& call);

// Demodulator register write, block register write, tuner write and tuner read, as they
// should appear on the bus.
Call demod(std::uint8_t page, std::uint8_t address, std::uint8_t value);
Call block(std::uint8_t block, std::uint16_t address, std::vector<std::uint8_t> data);
Call tunerWrite(std::vector<std::uint8_t> data);
Call tunerRead(std::uint16_t length);
Call kind(Call::Kind k);

class RecordingBridge : public UsbBridge {
  public:
    explicit RecordingBridge(boost::asio::io_context& io) : _stream(io.get_executor()) {}

    // The tuner on the I2C bus: where it answers and what its identification register holds.
    // Transfers to any other address fail as the demodulator fails them (LIBUSB_ERROR_PIPE).
    struct Tuner {
        std::uint16_t address = 0x34;
        std::uint8_t idRegister = 0x00;
        std::uint8_t id = 0x69;
        bool readsFromZero = true;  // the Rafael tuners: every read starts at register 0
    };
    std::optional<Tuner> tuner = Tuner{};

    std::vector<Call> calls;
    // Answers to tuner reads, in order; when empty a read returns `length` bytes of the
    // tuner's registers, with the PLL lock bit set in the third for a Rafael tuner.
    std::deque<std::vector<std::uint8_t>> readReplies;
    // Zero-based number of the write or read that fails, counting both.
    std::optional<std::size_t> failingTransfer;
    std::optional<std::string> openError;

    void open() override;
    void controlWrite(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, std::span<const std::uint8_t> data) override;
    std::vector<std::uint8_t> controlRead(std::uint8_t requestType, std::uint8_t request,
                                          std::uint16_t value, std::uint16_t index,
                                          std::uint16_t length) override;
    awaitable<void> startStream() override;
    awaitable<void> stopStream() override;
    IqStream& iqStream() override { return _stream; }
    awaitable<void> close() override;

  private:
    void _maybeFail(const char* what);
    void _checkAddress(const char* what, std::uint16_t index, std::uint16_t value) const;
    std::size_t _transfers = 0;
    std::uint8_t _pointer = 0;
    IqStream _stream;
};

}  // namespace quillaby::radio::test
