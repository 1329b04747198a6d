#pragma once
// libusb is opened at run time, so the server starts (and serves stored data) on a machine
// without it; each function is looked up the first time it is needed and a missing library
// or symbol surfaces as a UsbError carrying the loader's own text.
// Thread safety: lookups on the main thread only. The bulk reader receives an already
// resolved StreamFunctions copy and never looks anything up itself.
#include <string>

#include <libusb-1.0/libusb.h>

namespace quillaby::radio::detail {

// The functions the bulk reader calls, resolved before its thread starts.
struct StreamFunctions {
    decltype(&::libusb_alloc_transfer) allocTransfer = nullptr;
    decltype(&::libusb_free_transfer) freeTransfer = nullptr;
    decltype(&::libusb_submit_transfer) submitTransfer = nullptr;
    decltype(&::libusb_cancel_transfer) cancelTransfer = nullptr;
    decltype(&::libusb_handle_events_timeout) handleEventsTimeout = nullptr;
};

class LibUsb {
  public:
    explicit LibUsb(std::string path) : _path(std::move(path)) {}
    ~LibUsb();
    LibUsb(const LibUsb&) = delete;
    LibUsb& operator=(const LibUsb&) = delete;

    // Each returns the function, looking it up on first use; throws UsbError.
    decltype(&::libusb_init) init() { return _get(_init, "libusb_init"); }
    decltype(&::libusb_exit) exit() { return _get(_exit, "libusb_exit"); }
    decltype(&::libusb_get_device_list) getDeviceList() {
        return _get(_getDeviceList, "libusb_get_device_list");
    }
    decltype(&::libusb_free_device_list) freeDeviceList() {
        return _get(_freeDeviceList, "libusb_free_device_list");
    }
    decltype(&::libusb_get_device_descriptor) getDeviceDescriptor() {
        return _get(_getDeviceDescriptor, "libusb_get_device_descriptor");
    }
    decltype(&::libusb_get_bus_number) getBusNumber() {
        return _get(_getBusNumber, "libusb_get_bus_number");
    }
    decltype(&::libusb_get_device_address) getDeviceAddress() {
        return _get(_getDeviceAddress, "libusb_get_device_address");
    }
    decltype(&::libusb_get_string_descriptor_ascii) getStringDescriptorAscii() {
        return _get(_getStringDescriptorAscii, "libusb_get_string_descriptor_ascii");
    }
    decltype(&::libusb_open) open() { return _get(_open, "libusb_open"); }
    decltype(&::libusb_close) close() { return _get(_close, "libusb_close"); }
    decltype(&::libusb_set_auto_detach_kernel_driver) setAutoDetachKernelDriver() {
        return _get(_setAutoDetach, "libusb_set_auto_detach_kernel_driver");
    }
    decltype(&::libusb_claim_interface) claimInterface() {
        return _get(_claimInterface, "libusb_claim_interface");
    }
    decltype(&::libusb_release_interface) releaseInterface() {
        return _get(_releaseInterface, "libusb_release_interface");
    }
    decltype(&::libusb_control_transfer) controlTransfer() {
        return _get(_controlTransfer, "libusb_control_transfer");
    }
    StreamFunctions streamFunctions();

  private:
    template <typename Fn>
    Fn _get(Fn& slot, const char* name) {
        if (!slot) slot = reinterpret_cast<Fn>(_symbol(name));
        return slot;
    }
    void* _symbol(const char* name);

    std::string _path;
    void* _handle = nullptr;
    decltype(&::libusb_init) _init = nullptr;
    decltype(&::libusb_exit) _exit = nullptr;
    decltype(&::libusb_get_device_list) _getDeviceList = nullptr;
    decltype(&::libusb_free_device_list) _freeDeviceList = nullptr;
    decltype(&::libusb_get_device_descriptor) _getDeviceDescriptor = nullptr;
    decltype(&::libusb_get_bus_number) _getBusNumber = nullptr;
    decltype(&::libusb_get_device_address) _getDeviceAddress = nullptr;
    decltype(&::libusb_get_string_descriptor_ascii) _getStringDescriptorAscii = nullptr;
    decltype(&::libusb_open) _open = nullptr;
    decltype(&::libusb_close) _close = nullptr;
    decltype(&::libusb_set_auto_detach_kernel_driver) _setAutoDetach = nullptr;
    decltype(&::libusb_claim_interface) _claimInterface = nullptr;
    decltype(&::libusb_release_interface) _releaseInterface = nullptr;
    decltype(&::libusb_control_transfer) _controlTransfer = nullptr;
    StreamFunctions _stream;
};

}  // namespace quillaby::radio::detail
