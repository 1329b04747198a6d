// Enough of libusb to initialise, and nothing more.
#include <libusb-1.0/libusb.h>

extern "C" {
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    static int token;
    *ctx = reinterpret_cast<libusb_context*>(&token);
    return 0;
}
void LIBUSB_CALL libusb_exit(libusb_context*) {}
}
