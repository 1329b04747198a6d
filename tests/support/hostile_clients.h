#pragma once
// Clients that mean harm, for the process tests and the hostile-load benchmark.
#include <atomic>
#include <thread>

namespace quillaby::testing {

// A TCP connection to 127.0.0.1:port, or -1. With `client` >= 0 it comes from a loopback
// address shared by 16 clients (127.100.x.y), so that thousands of clients stay within the
// server's cap on connections from one address, as clients from many hosts would.
int connectTo(int port, int client = -1);

// Keeps `count` connections open that each send half a request header and never more,
// and opens a new one whenever the server closes one, until destroyed.
class HalfOpenAttacker {
  public:
    HalfOpenAttacker(int port, int count);
    ~HalfOpenAttacker();
    HalfOpenAttacker(const HalfOpenAttacker&) = delete;
    HalfOpenAttacker& operator=(const HalfOpenAttacker&) = delete;

    // Connections the server closed so far.
    long reconnects() const { return _reconnects; }

  private:
    void _run();

    int _port;
    int _count;
    std::atomic<bool> _stop{false};
    std::atomic<long> _reconnects{0};
    std::thread _thread;
};

}  // namespace quillaby::testing
