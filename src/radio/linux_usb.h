#pragma once
// The bridge over libusb: device choice, open and claim, vendor control transfers, and the
// bulk reader thread that keeps eight transfers in flight and posts sample blocks to the
// main thread.
// Thread safety: every member function on the main thread (the executor's). The bulk
// reader shares only the stop flag, the libusb context and the device handle with it, and
// talks back exclusively by posting to the executor.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "radio/dongles.h"
#include "radio/usb_bridge.h"
#include "util/event.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace quillaby::radio {

namespace detail {
class LibUsb;
struct ReplyPort;
}  // namespace detail

class LinuxUsbBridge : public UsbBridge {
  public:
    static constexpr const char* kLibraryName = "libusb-1.0.so.0";
    static constexpr std::chrono::seconds kStreamTimeLimit{5};
    // About a second of signal.
    static constexpr std::size_t kDefaultMaxBlocks = 72;

    // How open() treats a kernel driver that holds the dongle: take it over (the dongle the
    // server uses), or leave the dongle alone (one it only looks at).
    enum class KernelDriver { detach, leave };

    // libraryPath lets a test load a particular build of the library by its full path.
    // maxBlocks bounds the sample blocks in existence at once, wherever they are: beyond it
    // the bulk reader waits for one to be released. `choice` picks one of several dongles;
    // without one the first is used.
    explicit LinuxUsbBridge(asio::any_io_executor executor, std::string libraryPath = kLibraryName,
                            std::size_t maxBlocks = kDefaultMaxBlocks, DeviceChoice choice = {},
                            KernelDriver kernelDriver = KernelDriver::detach);
    ~LinuxUsbBridge() override;
    LinuxUsbBridge(const LinuxUsbBridge&) = delete;
    LinuxUsbBridge& operator=(const LinuxUsbBridge&) = delete;

    void open() override;
    void controlWrite(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, std::span<const std::uint8_t> data) override;
    std::vector<std::uint8_t> controlRead(std::uint8_t requestType, std::uint8_t request,
                                          std::uint16_t value, std::uint16_t index,
                                          std::uint16_t length) override;
    awaitable<void> startStream() override;
    awaitable<void> stopStream() override;
    IqStream& iqStream() override { return _iqChannel; }
    awaitable<void> close() override;

    // The name of a libusb return code or transfer status, for messages.
    static std::string _errStr(int code);

    // The RTL-SDR dongles open() saw, in the bus's order; serials are read only when a
    // choice by serial or a list of several needs them. Empty before open().
    const std::vector<DongleInfo>& dongles() const { return _dongles; }
    // The place (from 1) of the dongle opened; 0 before a successful open().
    std::size_t openedPosition() const { return _openedPosition; }
    const DeviceChoice& choice() const { return _choice; }

    // What travels from the bulk reader to the main thread.
    using Message = std::variant<std::string, SampleBlockPtr>;

  protected:
    // Handles one message of the bulk reader on the main thread.
    void _handleMessage(Message message);

  private:
    void _releaseDevice();
    // Opens the dongle for a moment to read its serial into `info`.
    void _readSerial(libusb_device* device, std::uint8_t serialIndex, DongleInfo& info);
    void _endWorkerNow();

    asio::any_io_executor _executor;
    // Declared first so that it is unloaded last, after every libusb object is gone.
    std::unique_ptr<detail::LibUsb> _lib;
    libusb_context* _ctx = nullptr;
    libusb_device_handle* _devHandle = nullptr;
    DeviceChoice _choice;
    KernelDriver _kernelDriver;
    std::vector<DongleInfo> _dongles;
    std::size_t _openedPosition = 0;
    std::shared_ptr<SampleBlockPool> _blocks;
    std::shared_ptr<detail::ReplyPort> _port;
    std::unique_ptr<std::atomic<std::uint32_t>> _stopFlag;
    std::shared_ptr<util::Event> _ready;
    std::shared_ptr<util::Event> _stopped;
    IqStream _iqChannel;
    std::jthread _worker;
};

}  // namespace quillaby::radio
