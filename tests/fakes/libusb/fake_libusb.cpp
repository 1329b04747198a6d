// A software dongle behind libusb's API. Configuration is read from the environment at
// every libusb_init, so one process can run many scenarios one after another; all state
// lives in the context. Completions are delivered only from inside
// libusb_handle_events_timeout, on the calling thread, as libusb does.
#include <libusb-1.0/libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/hex.h"

namespace {

using Clock = std::chrono::steady_clock;
// The string descriptor index reported as `iSerialNumber` for a device that has a serial;
// `libusb_get_string_descriptor_ascii` answers this index and no other.
constexpr std::uint8_t kSerialStringIndex = 3;
// Pace of the realtime mode: a completion of L bytes becomes due at `streamStart + (delivered + L)
// / kRealtimeBytesPerSecond` seconds. With nothing delivered yet, a 4,718,592-byte completion is
// due one second after the first paced one.
constexpr double kRealtimeBytesPerSecond = 4'718'592.0;
// The demodulator's I2C block: reads at index 0x0600, writes at 0x0610; the value is the
// tuner's 8-bit bus address.
constexpr std::uint16_t kI2cReadIndex = 0x0600;
constexpr std::uint16_t kI2cWriteIndex = 0x0610;
// Written as the whole third byte of a Rafael-style tuner read, unless the `nolock` fault is set.
constexpr std::uint8_t kPllLockBit = 0x40;
// What a transfer to an I2C address nobody answers ends with: the demodulator stalls it.
constexpr int kNoAnswer = LIBUSB_ERROR_PIPE;

// Splits on the separator and drops empty fields: "a,,b" gives {"a","b"} and "" gives nothing. For
// "a,b", end=1 pushes "a", then end is npos so it becomes 3 and "b" is pushed; start reaches 4 and
// the loop ends.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Aborts the process, so a bad configuration or a call the fake does not allow ends the test at
// once instead of letting it go on.
[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "fake libusb: %s\n", what);
    std::abort();
}

// Base 0 lets `strtol` take "16", "0x10" and octal "020", all meaning 16. An empty string or any
// trailing character, as in "12abc", aborts.
long number(const std::string& text) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0') misuse(("bad number in configuration: " + text).c_str());
    return v;
}

// Each optional is set only when its fault is named in QUILLABY_FAKE_USB_FAULT. The int members
// hold the libusb code to return. `descriptorIndex` is a position in the device list,
// `noDeviceAfter` is a count of completions and `shortRead` is a byte cap.
struct Faults {
    std::optional<int> init, devlist, open, claim, resubmit, cancelStatus;
    std::optional<long> descriptorIndex, noDeviceAfter, shortRead;
    // Keyed by the context-wide control count, which covers every handle; naming the same number
    // twice keeps the later result.
    std::map<long, int> controls;  // 1-based transfer number -> result
    // Compared with `submits`, which counts every submit call, including rejected ones and
    // resubmissions.
    long submitNumber = 0;         // 1-based; 0 = none
    int submitCode = 0;
    bool noLock = false;
    bool noCancel = false;
};

// One entry of the bulk script: a completion with this many bytes, a completion with an
// error status, or a transfer that never completes unless cancelled.
struct ScriptItem {
    // `value` is a byte count for Length and a transfer status for Status; Hold ignores it.
    enum Kind { Length, Status, Hold } kind;
    long value;
};

// The tuner on the dongle's I2C bus, as its datasheet describes the identification: the
// bus address it answers at and the register that names it.
struct TunerModel {
    std::uint16_t address = 0;  // 0: nothing answers
    std::uint8_t idRegister = 0;
    std::uint8_t idValue = 0;
    // The Rafael tuners start every read at register 0, whatever was written before, and
    // report the synthesiser's lock in bit 6 of the third byte.
    bool readsFromZero = false;
};

// Fields are in the order address, id register, id value, reads-from-zero; any unlisted name
// aborts.
TunerModel tunerModel(const std::string& name) {
    if (name == "r820t") return {0x34, 0x00, 0x69, true};
    if (name == "r828d") return {0x74, 0x00, 0x69, true};
    if (name == "e4000") return {0xC8, 0x02, 0x40, false};
    if (name == "fc0012") return {0xC6, 0x00, 0xA1, false};
    if (name == "fc0013") return {0xC6, 0x00, 0xA3, false};
    if (name == "fc2580") return {0xAC, 0x01, 0x56, false};
    if (name == "none") return {};
    misuse(("QUILLABY_FAKE_USB_TUNER is r820t, r828d, e4000, fc0012, fc0013, fc2580 or none, "
            "not " +
            name)
               .c_str());
}

// Without a serial, the device descriptor reports string index 0 and the serial string cannot be
// read.
struct DeviceConfig {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::optional<std::string> serial;
};

// Built afresh by every `libusb_init`, so each context sees the environment as it was at that
// call.
struct Config {
    std::vector<DeviceConfig> devices;
    TunerModel tuner;
    std::string logPath, iqPath;
    bool realtime = false;
    Faults faults;
    std::vector<ScriptItem> script;
};

// `present` tells an unset variable from one set to empty. For QUILLABY_FAKE_USB_DEVICES that
// matters: unset means one default device, empty means no devices at all.
std::string env(const char* name, const char* fallback, bool* present = nullptr) {
    const char* v = std::getenv(name);
    if (present) *present = v != nullptr;
    return v ? v : fallback;
}

// Reads every QUILLABY_FAKE_USB_* variable and aborts on anything malformed, so a context only
// ever starts from a complete configuration.
Config readConfig() {
    Config c;
    bool present = false;
    std::string devices = env("QUILLABY_FAKE_USB_DEVICES", "", &present);
    // Only when the variable is unset; an empty value leaves the list empty.
    if (!present) devices = "0bda:2838";
    for (const auto& d : split(devices, ',')) {
        // The serial may itself hold colons: everything after the second one is the serial.
        const std::size_t first = d.find(':');
        // Without a first colon, `second` is npos too, and the check below rejects the entry.
        const std::size_t second = first == std::string::npos ? first : d.find(':', first + 1);
        // Rejects a missing colon ("0bda"), an empty vendor (":2838"), an empty product
        // ("0bda::X") and a bare trailing colon ("0bda:"). A vendor or product that is not hex
        // makes `std::stoul` throw.
        if (first == std::string::npos || first == 0 || first + 1 == second ||
            first + 1 == d.size())
            misuse("QUILLABY_FAKE_USB_DEVICES wants vid:pid or vid:pid:SERIAL entries");
        DeviceConfig device;
        // Parsed as hex without a prefix: "0bda" gives 0x0BDA.
        device.vendor = static_cast<std::uint16_t>(std::stoul(d.substr(0, first), nullptr, 16));
        device.product = static_cast<std::uint16_t>(
            std::stoul(d.substr(first + 1, second - first - 1), nullptr, 16));
        // "0bda:2838:a:b" gives the serial "a:b"; "0bda:2838:" gives an empty serial, which still
        // counts as present.
        if (second != std::string::npos) device.serial = d.substr(second + 1);
        c.devices.push_back(std::move(device));
    }
    c.tuner = tunerModel(env("QUILLABY_FAKE_USB_TUNER", "r820t"));
    c.logPath = env("QUILLABY_FAKE_USB_LOG", "");
    c.iqPath = env("QUILLABY_FAKE_USB_IQ", "");
    std::string rate = env("QUILLABY_FAKE_USB_RATE", "max");
    if (rate == "realtime")
        c.realtime = true;
    else if (rate != "max")
        misuse("QUILLABY_FAKE_USB_RATE is max or realtime");

    // Each entry is name:arg[:arg]. Repeating a fault overwrites the earlier value, except
    // `control`, which is keyed by its transfer number.
    for (const auto& f : split(env("QUILLABY_FAKE_USB_FAULT", ""), ',')) {
        auto p = split(f, ':');
        const std::string& name = p[0];
        // Aborts when argument i is missing, so "control:3" without a result is caught here.
        auto arg = [&](std::size_t i) {
            if (p.size() <= i) misuse(("fault needs an argument: " + f).c_str());
            return number(p[i]);
        };
        if (name == "init")
            c.faults.init = static_cast<int>(arg(1));
        else if (name == "devlist")
            c.faults.devlist = static_cast<int>(arg(1));
        else if (name == "descriptor")
            c.faults.descriptorIndex = arg(1);
        else if (name == "open")
            c.faults.open = static_cast<int>(arg(1));
        else if (name == "claim")
            c.faults.claim = static_cast<int>(arg(1));
        else if (name == "control")
            c.faults.controls[arg(1)] = static_cast<int>(arg(2));
        else if (name == "shortread")
            c.faults.shortRead = arg(1);
        else if (name == "nolock")
            c.faults.noLock = true;
        else if (name == "nocancel")
            c.faults.noCancel = true;
        else if (name == "nodevice")
            c.faults.noDeviceAfter = arg(1);
        else if (name == "submit") {
            // "submit:5:-1" makes the fifth submit call return -1 without queueing the transfer.
            c.faults.submitNumber = arg(1);
            c.faults.submitCode = static_cast<int>(arg(2));
        } else if (name == "resubmit")
            c.faults.resubmit = static_cast<int>(arg(1));
        else if (name == "cancelstatus")
            c.faults.cancelStatus = static_cast<int>(arg(1));
        else
            misuse(("unknown fault: " + f).c_str());
    }

    // Items in order: "hold", "status:N", or a plain byte count. Once the script is used up,
    // transfers complete with their full length.
    for (const auto& item : split(env("QUILLABY_FAKE_USB_BULK", ""), ',')) {
        if (item == "hold")
            c.script.push_back({ScriptItem::Hold, 0});
        else if (item.rfind("status:", 0) == 0)
            c.script.push_back({ScriptItem::Status, number(item.substr(7))});
        else
            c.script.push_back({ScriptItem::Length, number(item)});
    }
    return c;
}

// The bytes the dongle sends: the IQ file, then silence (127, 128, ...) for ever.
class IqSource {
  public:
    // An empty path means silence only. An IQ file that cannot be opened aborts, so a test never
    // quietly runs on silence.
    explicit IqSource(const std::string& path) {
        if (!path.empty()) {
            _file = std::fopen(path.c_str(), "rb");
            if (!_file) misuse(("cannot open QUILLABY_FAKE_USB_IQ " + path).c_str());
        }
        // Even indices hold 127 and odd ones 128, so the byte at absolute stream offset k is 127
        // for even k.
        for (std::size_t i = 0; i < _silence.size(); ++i) _silence[i] = (i % 2 == 0) ? 127 : 128;
    }
    ~IqSource() {
        if (_file) std::fclose(_file);
    }
    IqSource(const IqSource&) = delete;
    IqSource& operator=(const IqSource&) = delete;

    // Serves file bytes first. The first short read closes the file, so every later read is
    // silence. The silence phase follows the absolute offset, so the 127/128 alternation continues
    // across calls and across the switch from the file.
    void read(unsigned char* out, std::size_t n) {
        std::size_t got = 0;
        if (_file) {
            got = std::fread(out, 1, n, _file);
            if (got < n) {
                std::fclose(_file);
                _file = nullptr;
            }
        }
        while (got < n) {
            // Example: `_offset` 3, no file, n 4: the phase is 1, so the copy starts at
            // `_silence[1]` and yields 128,127,128,127.
            std::size_t phase = static_cast<std::size_t>((_offset + got) % 2);
            // Capping at size-1 keeps a copy that starts at phase 1 inside the buffer. Because
            // 65536 is even, the phase is the same after a full chunk.
            std::size_t chunk = std::min(n - got, _silence.size() - 1);
            std::memcpy(out + got, _silence.data() + phase, chunk);
            got += chunk;
        }
        // Counts file bytes too, so silence after the file keeps the parity of the whole stream.
        _offset += n;
    }

  private:
    std::FILE* _file = nullptr;
    std::uint64_t _offset = 0;
    std::vector<unsigned char> _silence = std::vector<unsigned char>(65537);
};

}  // namespace

// `index` is the device's position in the configured list; it gives the bus address and selects
// the descriptor fault. `ctx` leads every call back to the shared state.
struct libusb_device {
    libusb_context* ctx;
    DeviceConfig config;
    long index;
    // The tuner's register pointer, set by the first byte of a write.
    std::uint8_t tunerRegister = 0;
};

// Each successful `libusb_open` allocates one, and `libusb_close` deletes it.
struct libusb_device_handle {
    libusb_device* dev;
};

// `mutex` guards the queue, the counters, the script position and the log. `changed` wakes
// `libusb_handle_events_timeout` when a transfer is submitted or cancelled.
struct libusb_context {
    Config config;
    std::mutex mutex;
    std::condition_variable changed;
    std::FILE* log = nullptr;
    std::unique_ptr<IqSource> source;
    std::vector<std::unique_ptr<libusb_device>> devices;

    // `cancelled` marks a cancel that the next event-handling pass completes.
    struct Queued {
        libusb_transfer* transfer;
        bool cancelled;
    };
    std::deque<Queued> queue;  // submitted, not yet completed, in submission order
    // Lets `libusb_submit_transfer` tell a resubmission from a first submit.
    // `libusb_free_transfer` removes the entry, so a new transfer at the same address counts as
    // new.
    std::set<libusb_transfer*> everSubmitted;
    // `controls` supplies the 1-based number for control faults. `completions` counts the
    // non-cancel completions, which is what `noDeviceAfter` is compared with.
    long submits = 0, controls = 0, completions = 0;
    std::size_t scriptPos = 0;
    // The resubmit fault fires only once per context.
    bool resubmitFaultFired = false;
    // Never cleared once set: every later control transfer returns NO_DEVICE and every later
    // completion carries NO_DEVICE status.
    bool gone = false;
    // Set at the first paced completion with data, which becomes time zero for pacing.
    std::optional<Clock::time_point> streamStart;
    // Bytes of all completions so far, short ones included; the realtime due time is computed from
    // it.
    std::uint64_t delivered = 0;

    // Flushes every line, so all lines written before a `misuse` abort are already in the file.
    void logLine(const std::string& line) {
        if (!log) return;
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
    }
};

namespace {

std::string hex(unsigned v, int digits) {
    return quillaby::util::hexNumber(v, digits);
}

// Aborts on a transfer with no device handle; otherwise follows handle to device to context.
libusb_context* contextOf(libusb_transfer* t) {
    if (!t || !t->dev_handle) misuse("transfer without a device handle");
    return t->dev_handle->dev->ctx;
}

}  // namespace

extern "C" {

// Reads the configuration at every call. The log is opened for append, so successive scenarios
// share one file. On the init fault the code is returned after logging, and the `unique_ptr` frees
// the context, leaving *ctx untouched.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    auto c = std::make_unique<libusb_context>();
    c->config = readConfig();
    if (!c->config.logPath.empty()) {
        c->log = std::fopen(c->config.logPath.c_str(), "a");
        if (!c->log) misuse("cannot open QUILLABY_FAKE_USB_LOG");
    }
    c->logLine("libusb_init");
    if (c->config.faults.init) {
        int code = *c->config.faults.init;
        if (c->log) std::fclose(c->log);
        return code;
    }
    c->source = std::make_unique<IqSource>(c->config.iqPath);
    long index = 0;
    for (const DeviceConfig& device : c->config.devices)
        c->devices.push_back(
            std::make_unique<libusb_device>(libusb_device{c.get(), device, index++, 0}));
    // Checked only after the configuration and devices are set up, so even the init fault is
    // logged for a null ctx.
    if (!ctx) misuse("the default context is not emulated");
    *ctx = c.release();
    return 0;
}

// Aborts while transfers are still queued; the log is closed under the lock before the context
// goes.
void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    if (!ctx) return;
    {
        std::lock_guard lock(ctx->mutex);
        if (!ctx->queue.empty()) misuse("libusb_exit with transfers still in flight");
        ctx->logLine("libusb_exit");
        if (ctx->log) std::fclose(ctx->log);
    }
    delete ctx;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    std::lock_guard lock(ctx->mutex);
    ctx->logLine("libusb_get_device_list");
    // The fault code is returned as the count, and *list is left unset.
    if (ctx->config.faults.devlist) return *ctx->config.faults.devlist;
    // One hidden slot in front carries the context, so that freeing an empty list can
    // still be logged.
    auto** slots =
        static_cast<libusb_device**>(std::calloc(ctx->devices.size() + 2, sizeof(libusb_device*)));
    // `calloc` of size+2 leaves the last slot zero, the null terminator a device list ends with.
    // With two devices the block is [ctx, d0, d1, null] and the caller gets a pointer to d0.
    slots[0] = reinterpret_cast<libusb_device*>(ctx);
    for (std::size_t i = 0; i < ctx->devices.size(); ++i) slots[i + 1] = ctx->devices[i].get();
    *list = slots + 1;
    return static_cast<ssize_t>(ctx->devices.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    // Recovers the context from the hidden slot in front of the list.
    auto* ctx = reinterpret_cast<libusb_context*>(list[-1]);
    {
        std::lock_guard lock(ctx->mutex);
        ctx->logLine("libusb_free_device_list " + std::to_string(unref_devices));
    }
    // Only the block is freed. The devices belong to the context and live until `libusb_exit`;
    // `unref_devices` is only logged.
    std::free(list - 1);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    // An unset optional never equals an index, so without the fault every device answers.
    if (dev->ctx->config.faults.descriptorIndex == dev->index) return LIBUSB_ERROR_IO;
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = dev->config.vendor;
    desc->idProduct = dev->config.product;
    // Index 3 when the device has a serial, 0 otherwise.
    desc->iSerialNumber = dev->config.serial ? kSerialStringIndex : 0;
    desc->bNumConfigurations = 1;
    return 0;
}

// Every device sits on bus 1, numbered from 2 in list order (1 is the root hub).
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    (void)dev;
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    // Index 0 gets address 2, index 1 gets 3, and so on.
    return static_cast<uint8_t>(dev->index + 2);
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                                   unsigned char* data, int length) {
    const DeviceConfig& device = handle->dev->config;
    // Index 0 is the language table, which is not emulated.
    if (desc_index == 0 || length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    // Any other index, or a device without a serial, stalls like a missing descriptor.
    if (desc_index != kSerialStringIndex || !device.serial) return LIBUSB_ERROR_PIPE;
    // As libusb: at most length - 1 characters and a terminating zero.
    const auto n = static_cast<int>(std::min<std::size_t>(
        device.serial->size(), static_cast<std::size_t>(std::max(length - 1, 0))));
    // Example: length 4, serial "ABCDEF": n = min(6, 3) = 3, so "ABC" and a zero are written and 3
    // is returned. With length 0, nothing is written.
    std::memcpy(data, device.serial->data(), static_cast<std::size_t>(n));
    if (length > 0) data[n] = 0;
    return n;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    libusb_context* ctx = dev->ctx;
    std::lock_guard lock(ctx->mutex);
    ctx->logLine("libusb_open " + hex(dev->config.vendor, 4) + ":" + hex(dev->config.product, 4) +
                 (dev->config.serial ? " " + *dev->config.serial : ""));
    // The open fault returns its code before any handle is allocated.
    if (ctx->config.faults.open) return *ctx->config.faults.open;
    *handle = new libusb_device_handle{dev};
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    if (!handle) return;
    libusb_context* ctx = handle->dev->ctx;
    {
        std::lock_guard lock(ctx->mutex);
        for (auto& q : ctx->queue)
            if (q.transfer->dev_handle == handle) misuse("libusb_close with transfers in flight");
        ctx->logLine("libusb_close");
    }
    delete handle;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    std::lock_guard lock(handle->dev->ctx->mutex);
    handle->dev->ctx->logLine("libusb_set_auto_detach_kernel_driver " + std::to_string(enable));
    return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    libusb_context* ctx = handle->dev->ctx;
    std::lock_guard lock(ctx->mutex);
    ctx->logLine("libusb_claim_interface " + std::to_string(interface_number));
    // The claim fault applies to every claim, whatever the interface number.
    if (ctx->config.faults.claim) return *ctx->config.faults.claim;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    libusb_context* ctx = handle->dev->ctx;
    std::lock_guard lock(ctx->mutex);
    ctx->logLine("libusb_release_interface " + std::to_string(interface_number));
    return 0;
}

// Logs every call before any fault, so the log records failed transfers too. Then, in order: a
// numbered fault overrides everything, including an unplug; after an unplug NO_DEVICE; a transfer
// to an absent tuner address stalls; writes succeed with their full length; reads return zeros,
// except for the tuner's id and lock bytes.
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char* data, uint16_t wLength,
                                        unsigned int timeout) {
    libusb_context* ctx = handle->dev->ctx;
    std::lock_guard lock(ctx->mutex);
    // Bit 7 of bmRequestType gives the direction.
    const bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    std::string line = "control " + hex(request_type, 2) + " " + hex(bRequest, 2) + " " +
                       hex(wValue, 4) + " " + hex(wIndex, 4);
    if (in) {
        line += " read " + std::to_string(wLength);
    } else {
        line += " ";
        // "-" marks an OUT transfer with no data, so each log line keeps the same fields.
        if (wLength == 0) line += "-";
        for (unsigned i = 0; i < wLength; ++i) line += hex(data[i], 2);
    }
    line += " timeout " + std::to_string(timeout);
    ctx->logLine(line);

    // Counted before the fault lookup, so "control:1:..." hits the very first transfer.
    ++ctx->controls;
    if (auto f = ctx->config.faults.controls.find(ctx->controls);
        f != ctx->config.faults.controls.end())
        return f->second;
    if (ctx->gone) return LIBUSB_ERROR_NO_DEVICE;
    const TunerModel& tuner = ctx->config.tuner;
    // Counts as I2C only when the index matches the direction: a read at 0x0610 or a write at
    // 0x0600 is a plain register access.
    const bool i2c = wIndex == (in ? kI2cReadIndex : kI2cWriteIndex);
    if (i2c && (tuner.address == 0 || wValue != tuner.address)) return kNoAnswer;
    if (!in) {
        // As on the bus, the first written byte sets the tuner's register pointer.
        if (i2c && wLength > 0) handle->dev->tunerRegister = data[0];
        return wLength;
    }
    std::memset(data, 0, wLength);
    if (i2c) {
        // A tuner without the Rafael-style behaviour reads from the last pointer. Example: after a
        // write of 0x02, a 1-byte read has first = 2, so data[0] gets the id value when
        // `idRegister` is 2.
        const unsigned first = tuner.readsFromZero ? 0 : handle->dev->tunerRegister;
        for (unsigned i = 0; i < wLength; ++i) {
            if (first + i == tuner.idRegister) data[i] = tuner.idValue;
        }
        // Example: r820t, 5-byte read: data[0] holds the id value (register 0) and data[2] the
        // lock bit.
        if (tuner.readsFromZero && wLength >= 3 && !ctx->config.faults.noLock)
            data[2] = kPllLockBit;
    }
    long n = wLength;
    // Caps every IN transfer, I2C or not; writes are never shortened.
    if (ctx->config.faults.shortRead) n = std::min(n, *ctx->config.faults.shortRead);
    return static_cast<int>(n);
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    std::size_t size = sizeof(libusb_transfer) +
                       static_cast<std::size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    // Zeroed memory leaves `dev_handle` null, so freeing a transfer that was never set up needs no
    // context.
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
    if (!transfer) return;
    if (transfer->dev_handle) {
        libusb_context* ctx = contextOf(transfer);
        std::lock_guard lock(ctx->mutex);
        // Freeing a queued transfer aborts; a transfer must complete or be cancelled first.
        for (auto& q : ctx->queue)
            if (q.transfer == transfer) misuse("libusb_free_transfer on a transfer in flight");
        ctx->everSubmitted.erase(transfer);
    }
    std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
    libusb_context* ctx = contextOf(transfer);
    std::lock_guard lock(ctx->mutex);
    ++ctx->submits;
    // Recorded before the checks below, so even a rejected submit makes the next one of this
    // transfer a resubmission.
    const bool again = ctx->everSubmitted.count(transfer) != 0;
    ctx->everSubmitted.insert(transfer);
    // The numbered submit fault is checked before validation, so it fires even for a malformed
    // transfer.
    if (ctx->config.faults.submitNumber == ctx->submits) return ctx->config.faults.submitCode;
    if (again && ctx->config.faults.resubmit && !ctx->resubmitFaultFired) {
        ctx->resubmitFaultFired = true;
        return *ctx->config.faults.resubmit;
    }
    // After an unplug, submissions are still taken and then fail with NO_DEVICE status, so
    // that the first error a reader sees is the transfer status.
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK || transfer->endpoint != 0x81 ||
        !transfer->callback || !transfer->buffer || transfer->length < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // A transfer that is still queued cannot be queued a second time.
    for (auto& q : ctx->queue)
        if (q.transfer == transfer) return LIBUSB_ERROR_BUSY;
    ctx->queue.push_back({transfer, false});
    // Wakes an event-handling thread so that it serves the new transfer.
    ctx->changed.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
    // Answers NOT_FOUND for a transfer that was never bound to a handle, before the context is
    // looked up.
    if (!transfer || !transfer->dev_handle) return LIBUSB_ERROR_NOT_FOUND;
    libusb_context* ctx = contextOf(transfer);
    std::lock_guard lock(ctx->mutex);
    for (auto& q : ctx->queue) {
        if (q.transfer == transfer && !q.cancelled) {
            // A wedged device: the cancel is accepted and then never completes.
            if (ctx->config.faults.noCancel) return 0;
            q.cancelled = true;
            ctx->changed.notify_all();
            return 0;
        }
    }
    // Also returned for a second cancel of the same transfer and for one that is no longer queued.
    return LIBUSB_ERROR_NOT_FOUND;
}

// A null tv means a zero timeout: one pass, then return. Each pass first completes cancelled
// transfers, then serves the queue in order until a hold, a pacing delay or the snapshot budget
// stops it. Callbacks run after the mutex is released, and the call returns after the first pass
// that completed anything; otherwise it sleeps until the deadline, the next paced due time or a
// submit/cancel notification.
int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    const auto timeout =
        tv ? std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
           : std::chrono::microseconds(0);
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(ctx->mutex);
    for (;;) {
        std::vector<libusb_transfer*> done;
        std::optional<Clock::time_point> nextReady;

        // Cancellations finish wherever the transfer sits in the queue.
        for (auto it = ctx->queue.begin(); it != ctx->queue.end();) {
            // The cancel status comes from the `cancelstatus` fault when it is set.
            if (it->cancelled) {
                it->transfer->status = static_cast<libusb_transfer_status>(
                    ctx->config.faults.cancelStatus.value_or(LIBUSB_TRANSFER_CANCELLED));
                it->transfer->actual_length = 0;
                done.push_back(it->transfer);
                it = ctx->queue.erase(it);
            } else {
                ++it;
            }
        }

        // The device answers transfers in submission order; the ones resubmitted from the
        // callbacks below wait for the next call.
        std::size_t budget = ctx->queue.size();
        while (budget-- > 0 && !ctx->queue.empty()) {
            libusb_transfer* t = ctx->queue.front().transfer;
            if (ctx->queue.front().cancelled) {  // cancelled by an earlier callback of this call
                t->status = static_cast<libusb_transfer_status>(
                    ctx->config.faults.cancelStatus.value_or(LIBUSB_TRANSFER_CANCELLED));
                t->actual_length = 0;
                ctx->queue.pop_front();
                done.push_back(t);
                continue;
            }
            auto status = LIBUSB_TRANSFER_COMPLETED;
            long length = t->length;
            const auto& faults = ctx->config.faults;
            // Example: nodevice:2: the first two completions are normal; the third sees
            // completions 2 >= 2 and marks the device gone.
            if (!ctx->gone && faults.noDeviceAfter && ctx->completions >= *faults.noDeviceAfter)
                ctx->gone = true;
            if (ctx->gone) {
                status = LIBUSB_TRANSFER_NO_DEVICE;
                length = 0;
            } else if (ctx->scriptPos < ctx->config.script.size()) {
                const ScriptItem& item = ctx->config.script[ctx->scriptPos];
                // A hold leaves this transfer and every one behind it queued, because the device
                // answers in order; only a cancel finishes them.
                if (item.kind == ScriptItem::Hold) break;
                if (item.kind == ScriptItem::Status) {
                    status = static_cast<libusb_transfer_status>(item.value);
                    length = 0;
                } else {
                    // The scripted length is cut to the buffer: a script item of 100 on a 64-byte
                    // transfer completes with 64, and a negative one with 0.
                    length = std::clamp<long>(item.value, 0, t->length);
                }
            }
            if (ctx->config.realtime && length > 0) {
                auto now = Clock::now();
                if (!ctx->streamStart) ctx->streamStart = now;
                auto due =
                    *ctx->streamStart +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(ctx->delivered + static_cast<std::uint64_t>(length)) /
                        kRealtimeBytesPerSecond));
                // Not due yet: the transfer stays at the head and the script item is not consumed,
                // so the next pass retries the same item.
                if (now < due) {
                    nextReady = due;
                    break;
                }
            }
            // After an unplug the script stops advancing.
            if (!ctx->gone && ctx->scriptPos < ctx->config.script.size()) ++ctx->scriptPos;
            // Only successful completions with data draw bytes from the IQ source; status items
            // and unplugged completions consume none.
            if (status == LIBUSB_TRANSFER_COMPLETED && length > 0)
                ctx->source->read(t->buffer, static_cast<std::size_t>(length));
            ctx->delivered += static_cast<std::uint64_t>(length);
            ++ctx->completions;
            t->status = status;
            t->actual_length = static_cast<int>(length);
            ctx->queue.pop_front();
            done.push_back(t);
        }

        if (!done.empty()) {
            // Callbacks run without the mutex, so they can submit or cancel, which take it again.
            lock.unlock();
            for (auto* t : done) t->callback(t);
            return 0;
        }
        auto now = Clock::now();
        if (now >= deadline) return 0;
        auto wake = nextReady ? std::min(*nextReady, deadline) : deadline;
        // Woken early by a submit or cancel, after which the loop rescans the queue.
        ctx->changed.wait_until(lock, wake);
    }
}

}  // extern "C"
