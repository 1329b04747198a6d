#include "server/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace quillaby::server {

ServiceNotifier::ServiceNotifier(asio::any_io_executor executor) : _timer(executor) {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        _interval = std::chrono::microseconds(usec / 2);
    }
}

void ServiceNotifier::ready() {
    _send("READY=1");
}

void ServiceNotifier::stopping() {
    stopWatchdog();
    _send("STOPPING=1");
}

void ServiceNotifier::setRadioStatus(std::string text) {
    _radio = std::move(text);
    _sendStatus();
}

void ServiceNotifier::setTunnelStatus(std::string text) {
    _tunnel = std::move(text);
    _sendStatus();
}

// Each line of a notification is one assignment, so a status must stay on one line.
void ServiceNotifier::_sendStatus() {
    std::string status = "STATUS=radio: " + (_radio.empty() ? std::string("starting") : _radio);
    if (!_tunnel.empty()) status += "; tunnel: " + _tunnel;
    std::replace(status.begin(), status.end(), '\n', ' ');
    _send(status);
}

void ServiceNotifier::startWatchdog(std::function<bool()> healthy) {
    if (_interval.count() == 0 || _watching) return;
    _healthy = std::move(healthy);
    _watching = true;
    _schedulePing();
}

void ServiceNotifier::stopWatchdog() {
    _watching = false;
    _timer.cancel();
}

void ServiceNotifier::_schedulePing() {
    _timer.expires_after(_interval);
    _timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || !_watching) return;
        if (_healthy()) _send("WATCHDOG=1");
        _schedulePing();
    });
}

// A lost notification is not worth stopping for: systemd then treats the service as it
// would any that does not report (a start time-out, a watchdog restart).
void ServiceNotifier::_send(const std::string& state) {
    sd_notify(0, state.c_str());
}

}  // namespace quillaby::server
