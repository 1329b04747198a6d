/*
 * Opens loopback TCP connections, optionally from a per-client source address, and keeps a fixed
 * number of them open on a background thread that sends each one an opening and then only reads.
 * The constructor starts the thread, and the destructor sets the stop flag and joins it, so each
 * loop pass must end within its 50 ms poll.
 */
#include "hostile_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillaby::testing {

int connectTo(int port, int client) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (client >= 0) {
        const auto host = static_cast<std::uint32_t>(client / 16);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl((127u << 24) | (100u << 16) | (host & 0xFFFFu));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

HalfOpenAttacker::HalfOpenAttacker(int port, int count, std::string opening)
    : _port(port), _count(count), _opening(std::move(opening)) {
    _thread = std::thread([this] { _run(); });
}

HalfOpenAttacker::~HalfOpenAttacker() {
    _stop = true;
    _thread.join();
}

void HalfOpenAttacker::_run() {
    std::vector<pollfd> fds;
    while (!_stop) {
        while (static_cast<int>(fds.size()) < _count && !_stop) {
            // The client number is the count of closed connections plus the current slot, so
            // replacement connections move on to new source addresses.
            const int fd = connectTo(_port, static_cast<int>(_reconnects + fds.size()));
            if (fd < 0) break;
            ::send(fd, _opening.data(), _opening.size(), MSG_NOSIGNAL);
            fds.push_back({fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < fds.size();) {
            char buffer[512];
            // A connection stays open while it has no event or recv still returns data. End of
            // stream or an error closes it, and the last entry fills its slot, which the same
            // index then checks again.
            if (fds[i].revents == 0 || ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                fds[i].revents = 0;
                ++i;
                continue;
            }
            ::close(fds[i].fd);
            fds[i] = fds.back();
            fds.pop_back();
            ++_reconnects;
        }
    }
    for (const pollfd& p : fds) ::close(p.fd);
}

}  // namespace quillaby::testing
