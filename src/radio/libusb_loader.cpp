/*
 * Loads the libusb library on the first lookup and resolves functions by name, reporting a missing
 * library or symbol as a UsbError with dlerror's text.
 */
#include "radio/libusb_loader.h"

#include <dlfcn.h>

#include "radio/usb_bridge.h"

namespace quillaby::radio::detail {

LibUsb::~LibUsb() {
    if (_handle) dlclose(_handle);
}

void* LibUsb::_symbol(const char* name) {
    if (!_handle) {
        // Clears any earlier error so the dlerror() below reports this dlopen.
        dlerror();
        _handle = dlopen(_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!_handle) {
            const char* text = dlerror();
            throw UsbError(text ? text : "cannot load " + _path);
        }
    }
    dlerror();
    void* symbol = dlsym(_handle, name);
    if (!symbol) {
        const char* text = dlerror();
        throw UsbError(text ? text : _path + ": undefined symbol: " + name);
    }
    return symbol;
}

// Resolves all five at once; a missing one throws, keeping those already found cached.
StreamFunctions LibUsb::streamFunctions() {
    _get(_stream.allocTransfer, "libusb_alloc_transfer");
    _get(_stream.freeTransfer, "libusb_free_transfer");
    _get(_stream.submitTransfer, "libusb_submit_transfer");
    _get(_stream.cancelTransfer, "libusb_cancel_transfer");
    _get(_stream.handleEventsTimeout, "libusb_handle_events_timeout");
    return _stream;
}

}  // namespace quillaby::radio::detail
