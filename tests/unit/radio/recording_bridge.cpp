/*
 * Implements the recording bridge and the helpers that build expected calls. Each transfer is
 * first appended to `calls`, then may fail by its count, then has its tuner address checked; tuner
 * writes move a register pointer, and reads return scripted replies or else synthesized tuner
 * registers.
 */
#include "recording_bridge.h"

#include <iomanip>
#include <ostream>

namespace quillaby::radio::test {

std::ostream& operator<<(std::ostream& os, const Call& call) {
    // Names are indexed by `Call::Kind`, so their order must match the enum's.
    static const char* names[] = {"open", "write", "read", "startStream", "stopStream", "close"};
    os << names[call.kind];
    if (call.kind != Call::Write && call.kind != Call::Read) return os;
    os << std::hex << std::setfill('0') << " type=" << std::setw(2) << int(call.requestType)
       << " req=" << int(call.request) << " value=" << std::setw(4) << call.value
       << " index=" << std::setw(4) << call.index;
    if (call.kind == Call::Read) return os << " length=" << std::dec << call.length;
    os << " data=";
    for (auto b : call.data) os << std::setw(2) << int(b);
    return os << std::dec;
}

// The register address goes in the high byte of `value` with 0x20 below it, and the page gets
// 0x10: page 1, address 0x19 gives value 0x1920, index 0x0011.
Call demod(std::uint8_t page, std::uint8_t address, std::uint8_t value) {
    return Call{Call::Write,
                0x40,
                0,
                static_cast<std::uint16_t>((address << 8) | 0x20),
                static_cast<std::uint16_t>(page | 0x10),
                {value},
                0};
}

Call block(std::uint8_t blockNumber, std::uint16_t address, std::vector<std::uint8_t> data) {
    return Call{
        Call::Write,     0x40, 0, address, static_cast<std::uint16_t>((blockNumber << 8) | 0x10),
        std::move(data), 0};
}

// Tuner traffic uses index 0x0610 for writes and 0x0600 for reads, with the default tuner address
// 0x34 as `value`.
Call tunerWrite(std::vector<std::uint8_t> data) {
    return Call{Call::Write, 0x40, 0, 0x34, 0x0610, std::move(data), 0};
}

Call tunerRead(std::uint16_t length) {
    return Call{Call::Read, 0xC0, 0, 0x34, 0x0600, {}, length};
}

Call kind(Call::Kind k) {
    return Call{k, 0, 0, 0, 0, {}, 0};
}

void RecordingBridge::_maybeFail(const char* what) {
    // `_transfers` counts only while `failingTransfer` is set. With failingTransfer 1, the first
    // transfer passes and the second throws, after both were already recorded.
    if (failingTransfer && *failingTransfer == _transfers++)
        throw UsbError(std::string(what) + " failed: -1 (LIBUSB_ERROR_IO)");
}

void RecordingBridge::_checkAddress(const char* what, std::uint16_t index,
                                    std::uint16_t value) const {
    // Only tuner indices are checked; with no tuner, every tuner transfer throws with code -9.
    if ((index == 0x0600 || index == 0x0610) && (!tuner || value != tuner->address))
        throw UsbError(std::string(what) + " failed: -9 (error_-9)", -9);
}

void RecordingBridge::open() {
    calls.push_back(kind(Call::Open));
    if (openError) throw UsbError(*openError);
}

void RecordingBridge::controlWrite(std::uint8_t requestType, std::uint8_t request,
                                   std::uint16_t value, std::uint16_t index,
                                   std::span<const std::uint8_t> data) {
    calls.push_back(
        Call{Call::Write, requestType, request, value, index, {data.begin(), data.end()}, 0});
    _maybeFail("controlWrite");
    _checkAddress("controlWrite", index, value);
    // A tuner write's first byte sets the register later reads start from when the tuner does not
    // read from zero.
    if (index == 0x0610 && !data.empty()) _pointer = data[0];
}

std::vector<std::uint8_t> RecordingBridge::controlRead(std::uint8_t requestType,
                                                       std::uint8_t request, std::uint16_t value,
                                                       std::uint16_t index, std::uint16_t length) {
    calls.push_back(Call{Call::Read, requestType, request, value, index, {}, length});
    _maybeFail("controlRead");
    _checkAddress("controlRead", index, value);
    // Scripted replies ignore `length`, so a reply can be shorter than asked.
    if (!readReplies.empty()) {
        auto reply = std::move(readReplies.front());
        readReplies.pop_front();
        return reply;
    }
    std::vector<std::uint8_t> reply(length, 0);
    if (index != 0x0600) return reply;
    // Only the identification register is filled; for a Rafael tuner, bit 6 of the third byte is
    // set as the PLL lock bit.
    const unsigned first = tuner->readsFromZero ? 0 : _pointer;
    for (unsigned i = 0; i < length; ++i) {
        if (first + i == tuner->idRegister) reply[i] = tuner->id;
    }
    if (tuner->readsFromZero && length >= 3) reply[2] |= 0x40;
    return reply;
}

awaitable<void> RecordingBridge::startStream() {
    // The stream calls only record themselves.
    calls.push_back(kind(Call::StartStream));
    co_return;
}

awaitable<void> RecordingBridge::stopStream() {
    calls.push_back(kind(Call::StopStream));
    co_return;
}

awaitable<void> RecordingBridge::close() {
    calls.push_back(kind(Call::Close));
    co_return;
}

}  // namespace quillaby::radio::test
