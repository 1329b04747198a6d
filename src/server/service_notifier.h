#pragma once
// What systemd learns about the running service (Type=notify): when it is ready, what the
// radio and the tunnel are doing, that it is stopping, and a watchdog ping that stops when
// the process wedges. Started by anything else (no NOTIFY_SOCKET), every call does nothing.
// Thread safety: main thread only.
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "util/asio.h"

namespace quillaby::server {

class ServiceNotifier {
  public:
    explicit ServiceNotifier(asio::any_io_executor executor);

    void ready();
    void stopping();
    // The STATUS= text is "radio: <radio>" and, once set, "; tunnel: <tunnel>".
    void setRadioStatus(std::string text);
    void setTunnelStatus(std::string text);

    // When systemd asks for a watchdog, pings at half its interval from a timer on the
    // event loop (so a blocked loop sends nothing) and only while `healthy` says so.
    void startWatchdog(std::function<bool()> healthy);
    void stopWatchdog();
    // The ping interval, zero when systemd asked for no watchdog.
    std::chrono::microseconds watchdogInterval() const { return _interval; }

  private:
    void _send(const std::string& state);
    void _sendStatus();
    void _schedulePing();

    asio::steady_timer _timer;
    std::chrono::microseconds _interval{0};
    std::function<bool()> _healthy;
    std::string _radio;
    std::string _tunnel;
    bool _watching = false;
};

}  // namespace quillaby::server
