#pragma once
// Clients that mean harm, for the process tests and the hostile-load benchmark.
#include <atomic>
#include <string>
#include <thread>

namespace quillaby::testing {

// A TCP connection to 127.0.0.1:port, or -1. With `client` >= 0 it comes from a loopback
// address shared by 16 clients (127.100.x.y), so that thousands of clients stay within the
// server's cap on connections from one address, as clients from many hosts would.
int connectTo(int port, int client = -1);

// What an attacking connection sends before it stalls: half a request header, or a whole
// header and the first byte of the body it announces.
inline constexpr const char* kHalfHeader = "GET /health HTTP/1.1\r\nHost: victim\r\nX-Wait: ";
inline constexpr const char* kStalledBody =
    "POST /api/session HTTP/1.1\r\nHost: victim\r\nContent-Type: application/json\r\n"
    "X-Requested-With: quillaby\r\nContent-Length: 1000\r\n\r\n{";

// Keeps `count` connections open that each send `opening` and never more, and opens a new
// one whenever the server closes one, until destroyed.
class HalfOpenAttacker {
  public:
    HalfOpenAttacker(int port, int count, std::string opening = kHalfHeader);
    ~HalfOpenAttacker();
    HalfOpenAttacker(const HalfOpenAttacker&) = delete;
    HalfOpenAttacker& operator=(const HalfOpenAttacker&) = delete;

    // Connections the server closed so far.
    long reconnects() const { return _reconnects; }

  private:
    void _run();

    int _port;
    int _count;
    std::string _opening;
    std::atomic<bool> _stop{false};
    std::atomic<long> _reconnects{0};
    std::thread _thread;
};

}  // namespace quillaby::testing
