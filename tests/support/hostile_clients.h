#pragma once
// Clients that mean harm, for the process tests and the hostile-load benchmark.
#include <atomic>
#include <thread>

namespace quillaby::testing {

// A TCP connection to 127.0.0.1:port, or -1.
int connectTo(int port);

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
