/*
 * Builds the multi-line report shown when the radio dongle cannot be used: the error, four
 * numbered remedies and a closing line that the API keeps serving stored data. The result starts
 * with a newline, so it stands apart from earlier output.
 */
#include "server/troubleshooting.h"

#include "util/remote_text.h"

namespace quillaby::server {

std::string radioTroubleshooting(std::string_view error, int port, std::string_view dongle) {
    std::string report;
    report += "\nRTL-SDR error: ";
    report += error;
    report += "\n\nTroubleshooting:\n";
    // With no dongle named, the first step stays generic. With one named, it goes through
    // util::printable before it is inserted, and the --device hint is added.
    if (dongle.empty()) {
        report += "  1. Ensure the RTL-SDR dongle is plugged in (VID=0x0BDA)\n";
    } else {
        report += "  1. Ensure the RTL-SDR dongle " + util::printable(dongle) +
                  " is plugged in (VID=0x0BDA), or choose another with --device\n";
    }
    report += "  2. Install libusb: sudo apt install libusb-1.0-0\n";
    report += "  3. Unload kernel driver: sudo rmmod dvb_usb_rtl28xxu rtl2832\n";
    report += "  4. Add udev rule (to avoid needing sudo):\n";
    report += "       echo 'SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0bda\", MODE=\"0666\"' \\\n";
    report += "         | sudo tee /etc/udev/rules.d/99-rtlsdr.rules\n";
    report += "       sudo udevadm control --reload && sudo udevadm trigger\n";
    // The port is printed in decimal, e.g. 8080 gives "API is still running on port 8080 with
    // existing database data."
    report +=
        "\nAPI is still running on port " + std::to_string(port) + " with existing database data.";
    return report;
}

}  // namespace quillaby::server
