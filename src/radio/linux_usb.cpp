#include "radio/linux_usb.h"

#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <utility>

#include <libusb-1.0/libusb.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "radio/libusb_loader.h"
#include "util/remote_text.h"

namespace quillaby::radio {

namespace detail {

// The bulk reader's way back to the main thread. Messages already posted when the bridge
// closes the port find it closed and are dropped; the bridge is never reached through a
// closed port, so it may be gone by then.
struct ReplyPort {
    std::function<void(LinuxUsbBridge::Message)> deliver;  // main thread only
    bool open = true;                                      // main thread only
};

}  // namespace detail

namespace {

constexpr std::uint16_t kRtlVendorId = 0x0BDA;
constexpr std::array<std::uint16_t, 8> kRtlProductIds = {0x2838, 0x2832, 0x2820, 0x2831,
                                                         0x2833, 0x2837, 0x2840, 0x2841};
constexpr unsigned kControlTimeoutMs = 1000;
constexpr int kInterface = 0;

constexpr int kTransferCount = 8;
constexpr std::size_t kTransferSize = 16384;
// A block is handed on once it holds kSampleBlockBytes, so the transfer that filled it adds
// less than a whole transfer beyond that.
constexpr std::size_t kBlockCapacity = kSampleBlockBytes + kTransferSize - 1;
// While every block is out, the reader looks at the stop flag this often.
constexpr std::chrono::milliseconds kBlockWait{100};
// Blocks always kept for reuse (at the real rate a few are out at once, so the steady state
// makes none), and how long the others wait for a use before their memory goes back.
constexpr std::size_t kIdleBlocks = 8;
constexpr std::chrono::seconds kIdleBlockLife{5};
constexpr unsigned char kBulkEndpoint = 0x81;
constexpr long kEventTimeoutUs = 100000;

// Linux keeps 15 characters of a thread name.
constexpr const char* kWorkerName = "quillaby.usb.li";

std::string withName(int code) {
    return std::to_string(code) + " (" + LinuxUsbBridge::_errStr(code) + ")";
}

// Race a signal against a time limit; true when the signal came first.
awaitable<bool> waitFor(std::shared_ptr<util::Event> signal,
                        std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    if (signal->isSet()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await (signal->wait() || timer.async_wait(use_tuple));
    co_return signal->isSet();
}

struct AsyncStreamArgs {
    asio::any_io_executor executor;
    std::shared_ptr<detail::ReplyPort> replyPort;
    std::uintptr_t handle = 0;
    std::uintptr_t ctx = 0;
    std::uintptr_t stopFlag = 0;
    detail::StreamFunctions fns;
    std::shared_ptr<SampleBlockPool> blocks;
};

// The worker's state; only the worker thread touches it. libusb calls back on the thread
// that handles events, which is this one, so no lock is needed.
class BulkReader {
  public:
    explicit BulkReader(AsyncStreamArgs args)
        : _args(std::move(args)),
          _handle(reinterpret_cast<libusb_device_handle*>(_args.handle)),
          _ctx(reinterpret_cast<libusb_context*>(_args.ctx)),
          _stopFlag(reinterpret_cast<std::atomic<std::uint32_t>*>(_args.stopFlag)) {}

    void run();

  private:
    static void LIBUSB_CALL onTransferThunk(libusb_transfer* transfer);
    void onTransfer(libusb_transfer* transfer);
    void fail(libusb_transfer* failed, int code);
    void cancelOthers(libusb_transfer* except);
    bool keep(const unsigned char* data, int length);
    void post(LinuxUsbBridge::Message message);
    void postPending();

    AsyncStreamArgs _args;
    libusb_device_handle* _handle;
    libusb_context* _ctx;
    std::atomic<std::uint32_t>* _stopFlag;
    std::array<libusb_transfer*, kTransferCount> _transfers{};
    std::array<std::vector<std::uint8_t>, kTransferCount> _buffers;
    int _inFlight = kTransferCount;
    bool _stopping = false;
    std::shared_ptr<SampleBlock> _pending;  // the block being filled, from the pool

    // The callback registration: transfers carry no user data, so the callback finds its
    // reader through the thread it runs on.
    static thread_local BulkReader* tCurrent;
};

thread_local BulkReader* BulkReader::tCurrent = nullptr;

void BulkReader::post(LinuxUsbBridge::Message message) {
    asio::post(_args.executor, [port = _args.replyPort, message = std::move(message)]() mutable {
        if (port->open) port->deliver(std::move(message));
    });
}

void BulkReader::postPending() {
    post(SampleBlockPtr(std::move(_pending)));
}

// Adds a transfer's bytes to the block being filled. With every block out (the main thread
// or the decoder's queue has not let go of them yet) it waits for one to come back rather
// than hold more memory; false when asked to stop meanwhile.
bool BulkReader::keep(const unsigned char* data, int length) {
    while (!_pending) {
        _pending = _args.blocks->acquire(kBlockWait);
        if (!_pending && _stopFlag->load() != 0) return false;
    }
    _pending->insert(_pending->end(), data, data + length);
    if (_pending->size() >= kSampleBlockBytes) postPending();
    return true;
}

void BulkReader::cancelOthers(libusb_transfer* except) {
    for (auto* t : _transfers)
        if (t && t != except) _args.fns.cancelTransfer(t);
}

void BulkReader::fail(libusb_transfer* failed, int code) {
    _stopping = true;
    cancelOthers(failed);
    post("stop:" + std::to_string(code));
}

void LIBUSB_CALL BulkReader::onTransferThunk(libusb_transfer* transfer) {
    if (tCurrent) tCurrent->onTransfer(transfer);
}

void BulkReader::onTransfer(libusb_transfer* transfer) {
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED && !_stopping) {
        if (transfer->actual_length > 0 && !keep(transfer->buffer, transfer->actual_length)) {
            _stopping = true;
            cancelOthers(transfer);
        } else {
            int r = _args.fns.submitTransfer(transfer);
            if (r == 0) return;
            fail(transfer, r);
        }
    } else if (transfer->status != LIBUSB_TRANSFER_CANCELLED && !_stopping) {
        fail(transfer, transfer->status);
    }
    --_inFlight;
}

void BulkReader::run() {
    pthread_setname_np(pthread_self(), kWorkerName);
    for (int i = 0; i < kTransferCount; ++i) {
        _transfers[i] = _args.fns.allocTransfer(0);
        _buffers[i].assign(kTransferSize, 0);
    }
    tCurrent = this;

    for (int i = 0; i < kTransferCount; ++i) {
        libusb_transfer* t = _transfers[i];
        if (_stopping) {
            --_inFlight;
            continue;
        }
        if (!t) {
            --_inFlight;
            fail(nullptr, LIBUSB_ERROR_NO_MEM);
            continue;
        }
        t->dev_handle = _handle;
        t->endpoint = kBulkEndpoint;
        t->type = LIBUSB_TRANSFER_TYPE_BULK;
        t->timeout = 0;
        t->length = static_cast<int>(kTransferSize);
        t->callback = &BulkReader::onTransferThunk;
        t->buffer = _buffers[i].data();
        int r = _args.fns.submitTransfer(t);
        if (r != 0) {
            --_inFlight;
            fail(t, r);
        }
    }
    post(std::string("ready"));

    timeval eventTimeout{0, kEventTimeoutUs};
    while (_inFlight > 0) {
        _args.fns.handleEventsTimeout(_ctx, &eventTimeout);
        if (!_stopping && _stopFlag->load() != 0) {
            _stopping = true;
            for (auto* t : _transfers)
                if (t) _args.fns.cancelTransfer(t);
        }
    }
    if (_pending && !_pending->empty()) postPending();
    _pending.reset();

    for (auto*& t : _transfers) {
        if (t) _args.fns.freeTransfer(t);
        t = nullptr;
    }
    tCurrent = nullptr;
    post(std::string("stop:0"));
}

}  // namespace

LinuxUsbBridge::LinuxUsbBridge(asio::any_io_executor executor, std::string libraryPath,
                               std::size_t maxBlocks, DeviceChoice choice,
                               KernelDriver kernelDriver)
    : _executor(executor),
      _lib(std::make_unique<detail::LibUsb>(std::move(libraryPath))),
      _choice(std::move(choice)),
      _kernelDriver(kernelDriver),
      _blocks(std::make_shared<SampleBlockPool>(maxBlocks, kBlockCapacity, kIdleBlocks,
                                                kIdleBlockLife)),
      _iqChannel(executor) {}

LinuxUsbBridge::~LinuxUsbBridge() {
    _endWorkerNow();
    try {
        _releaseDevice();
    } catch (...) {
        // A function that cannot be looked up now could not have been used either.
    }
}

std::string LinuxUsbBridge::_errStr(int code) {
    switch (code) {
        case -1:
            return "LIBUSB_ERROR_IO";
        case -2:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case -3:
            return "LIBUSB_ERROR_ACCESS";
        case -4:
            return "LIBUSB_ERROR_NO_DEVICE";
        case -5:
            return "LIBUSB_ERROR_NOT_FOUND";
        case -6:
            return "LIBUSB_ERROR_BUSY";
        case -7:
            return "LIBUSB_ERROR_TIMEOUT";
        case -99:
            return "LIBUSB_ERROR_OTHER";
        default:
            return "error_" + std::to_string(code);
    }
}

void LinuxUsbBridge::_readSerial(libusb_device* device, std::uint8_t serialIndex,
                                 DongleInfo& info) {
    if (serialIndex == 0) return;  // the dongle has no serial string
    libusb_device_handle* handle = nullptr;
    const int r = _lib->open()(device, &handle);
    if (r != 0) {
        info.serialError = "libusb_open failed: " + withName(r);
        return;
    }
    auto closeDevice = _lib->close();
    std::array<unsigned char, 256> text{};
    const int n = _lib->getStringDescriptorAscii()(handle, serialIndex, text.data(),
                                                   static_cast<int>(text.size()));
    closeDevice(handle);
    if (n < 0) {
        info.serialError = "reading the serial failed: " + withName(n);
        return;
    }
    info.serial =
        std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

void LinuxUsbBridge::open() {
    if (_devHandle) return;
    if (!_ctx) {
        auto init = _lib->init();
        libusb_context* ctx = nullptr;
        int r = init(&ctx);
        if (r != 0) throw UsbError("libusb_init failed: " + std::to_string(r));
        _ctx = ctx;
    }

    // Looked up before the list exists, so that the list is always freed.
    auto freeList = _lib->freeDeviceList();
    libusb_device** list = nullptr;
    auto count = _lib->getDeviceList()(_ctx, &list);
    if (count < 0) throw UsbError("libusb_get_device_list: " + std::to_string(count));
    struct ListOwner {
        decltype(freeList) free;
        libusb_device** list;
        ~ListOwner() {
            if (list) free(list, 1);
        }
    } owner{freeList, list};

    auto getDescriptor = _lib->getDeviceDescriptor();
    std::vector<libusb_device*> found;
    std::vector<std::uint8_t> serialIndexes;
    _dongles.clear();
    for (decltype(count) i = 0; i < count; ++i) {
        libusb_device_descriptor desc{};
        if (getDescriptor(list[i], &desc) != 0) continue;
        if (desc.idVendor != kRtlVendorId || std::find(kRtlProductIds.begin(), kRtlProductIds.end(),
                                                       desc.idProduct) == kRtlProductIds.end())
            continue;
        found.push_back(list[i]);
        serialIndexes.push_back(desc.iSerialNumber);
        DongleInfo info;
        info.position = found.size();
        info.bus = _lib->getBusNumber()(list[i]);
        info.address = _lib->getDeviceAddress()(list[i]);
        _dongles.push_back(std::move(info));
    }
    // Serials are read (each dongle opened for a moment) only for a choice by serial or for
    // the list of several.
    if (_choice.serial || (found.size() > 1 && !_choice.position)) {
        for (std::size_t i = 0; i < found.size(); ++i)
            _readSerial(found[i], serialIndexes[i], _dongles[i]);
    }

    libusb_device* chosen = nullptr;
    std::size_t position = 0;
    if (_choice.position) {
        if (*_choice.position <= found.size()) position = *_choice.position;
    } else if (_choice.serial) {
        for (const DongleInfo& d : _dongles) {
            if (d.serial &&
                (*d.serial == *_choice.serial || util::printable(*d.serial) == *_choice.serial)) {
                position = d.position;
                break;
            }
        }
    } else if (!found.empty()) {
        position = 1;
    }
    if (position > 0) chosen = found[position - 1];
    if (!chosen) {
        if (!_choice.chosen())
            throw UsbError("No RTL-SDR dongle found (VID=0x0BDA). Is it plugged in?");
        std::string message = "No RTL-SDR dongle " + util::printable(_choice.describe()) +
                              " found (VID=0x0BDA). Is it plugged in?";
        if (!_dongles.empty()) {
            message += "\nAttached:";
            for (const DongleInfo& d : _dongles) {
                message += (d.position == 1 ? " #" : ", #") + std::to_string(d.position);
                if (d.serial) {
                    message += " serial " + util::printable(*d.serial);
                } else if (_choice.serial) {
                    message += d.serialError.empty()
                                   ? " (no serial)"
                                   : " (serial unreadable: " + d.serialError + ")";
                }
            }
        }
        throw UsbError(message);
    }

    libusb_device_handle* handle = nullptr;
    int r = _lib->open()(chosen, &handle);
    if (r != 0)
        throw UsbError("libusb_open failed: " + withName(r) +
                       "\nTry: sudo rmmod dvb_usb_rtl28xxu"
                       "\nOr add udev rule: echo 'SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0bda\", "
                       "MODE=\"0666\"' | sudo tee /etc/udev/rules.d/99-rtlsdr.rules && sudo "
                       "udevadm control --reload");
    _devHandle = handle;
    owner.free(owner.list, 1);
    owner.list = nullptr;

    if (_kernelDriver == KernelDriver::detach) _lib->setAutoDetachKernelDriver()(_devHandle, 1);
    r = _lib->claimInterface()(_devHandle, kInterface);
    if (r != 0) {
        auto closeDevice = _lib->close();
        closeDevice(std::exchange(_devHandle, nullptr));
        throw UsbError("libusb_claim_interface failed: " + withName(r) +
                       "\nRun: sudo rmmod dvb_usb_rtl28xxu rtl2832");
    }
    _openedPosition = position;
}

void LinuxUsbBridge::controlWrite(std::uint8_t requestType, std::uint8_t request,
                                  std::uint16_t value, std::uint16_t index,
                                  std::span<const std::uint8_t> data) {
    if (!_devHandle) throw UsbError("controlWrite failed: " + withName(LIBUSB_ERROR_NO_DEVICE));
    // libusb wants a writable buffer even for an empty transfer.
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(data.size(), 1), 0);
    std::copy(data.begin(), data.end(), buffer.begin());
    int r = _lib->controlTransfer()(_devHandle, requestType, request, value, index, buffer.data(),
                                    static_cast<std::uint16_t>(data.size()), kControlTimeoutMs);
    if (r < 0) throw UsbError("controlWrite failed: " + withName(r), r);
}

std::vector<std::uint8_t> LinuxUsbBridge::controlRead(std::uint8_t requestType,
                                                      std::uint8_t request, std::uint16_t value,
                                                      std::uint16_t index, std::uint16_t length) {
    if (!_devHandle) throw UsbError("controlRead failed: " + withName(LIBUSB_ERROR_NO_DEVICE));
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(length, 1), 0);
    int r = _lib->controlTransfer()(_devHandle, requestType, request, value, index, buffer.data(),
                                    length, kControlTimeoutMs);
    if (r < 0) throw UsbError("controlRead failed: " + withName(r), r);
    buffer.resize(std::min<std::size_t>(static_cast<std::size_t>(r), length));
    return buffer;
}

awaitable<void> LinuxUsbBridge::startStream() {
    if (_worker.joinable()) co_return;
    if (!_devHandle) throw UsbError("Cannot stream: the dongle is not open");
    auto fns = _lib->streamFunctions();

    _stopFlag = std::make_unique<std::atomic<std::uint32_t>>(0);
    _stopped = std::make_shared<util::Event>(_executor);
    _ready = std::make_shared<util::Event>(_executor);
    _port = std::make_shared<detail::ReplyPort>();
    _port->deliver = [this](Message message) { _handleMessage(std::move(message)); };

    AsyncStreamArgs args{_executor,
                         _port,
                         reinterpret_cast<std::uintptr_t>(_devHandle),
                         reinterpret_cast<std::uintptr_t>(_ctx),
                         reinterpret_cast<std::uintptr_t>(_stopFlag.get()),
                         fns,
                         _blocks};
    _worker =
        std::jthread([args = std::move(args)]() mutable { BulkReader(std::move(args)).run(); });

    if (!co_await waitFor(_ready, kStreamTimeLimit))
        throw UsbError("Bulk reader did not report ready within 5 seconds");
}

awaitable<void> LinuxUsbBridge::stopStream() {
    if (_stopFlag) {
        _stopFlag->store(1);
        if (auto stopped = _stopped) co_await waitFor(stopped, kStreamTimeLimit);
    }
    _endWorkerNow();
}

// The reader is joined, never abandoned: the stop flag, the transfers and the libusb
// objects stay valid until it has returned. Having seen the flag, it needs at most one
// event time-out plus the completion of its cancelled transfers.
void LinuxUsbBridge::_endWorkerNow() {
    if (_stopFlag) _stopFlag->store(1);
    if (_worker.joinable()) _worker.join();
    if (_port) {
        _port->open = false;
        _port.reset();
    }
    _stopFlag.reset();
    _stopped.reset();
    _ready.reset();
}

void LinuxUsbBridge::_releaseDevice() {
    if (_devHandle) {
        auto release = _lib->releaseInterface();
        auto closeDevice = _lib->close();
        release(_devHandle, kInterface);
        closeDevice(std::exchange(_devHandle, nullptr));
    }
    if (_ctx) {
        auto exitLibusb = _lib->exit();
        exitLibusb(std::exchange(_ctx, nullptr));
    }
}

awaitable<void> LinuxUsbBridge::close() {
    co_await stopStream();
    _releaseDevice();
    if (!_iqChannel.closed()) {
        _iqChannel.close();
        // The end notices are dispatched by a handler posted just now; ours runs after it.
        co_await asio::post(_executor, asio::use_awaitable);
    }
}

void LinuxUsbBridge::_handleMessage(Message message) {
    if (auto* block = std::get_if<SampleBlockPtr>(&message)) {
        _iqChannel.publishData(std::move(*block));
        return;
    }
    const auto& text = std::get<std::string>(message);
    if (text == "ready") {
        if (_ready) _ready->set();
    } else if (text.starts_with("stop:")) {
        if (_stopped) _stopped->set();
        int code = 0;
        const char* first = text.data() + 5;
        const char* last = text.data() + text.size();
        auto [end, ec] = std::from_chars(first, last, code);
        if (ec != std::errc{} || end != last) code = 0;
        if (code != 0) _iqChannel.publishError("Bulk read ended: " + withName(code));
    }
}

}  // namespace quillaby::radio
