#include "server/console_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace quillaby::server {

ConsoleOutput::ConsoleOutput(int fd, int reportFd) : _fd(fd), _reportFd(reportFd) {}

ConsoleOutput::~ConsoleOutput() {
    std::lock_guard lock(_mutex);
    _flushLocked(true);
}

bool ConsoleOutput::broken() const {
    std::lock_guard lock(_mutex);
    return _broken;
}

ConsoleOutput::int_type ConsoleOutput::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
    return ch;
}

// The stream never sees a failure: a std::ostream in the bad state would swallow every
// later line silently, and code that checks it might stop doing its work.
std::streamsize ConsoleOutput::xsputn(const char* data, std::streamsize count) {
    std::lock_guard lock(_mutex);
    if (_broken) return count;
    _pending.append(data, static_cast<std::size_t>(count));
    if (std::memchr(data, '\n', static_cast<std::size_t>(count)) != nullptr) _flushLocked(false);
    return count;
}

int ConsoleOutput::sync() {
    std::lock_guard lock(_mutex);
    _flushLocked(true);
    return 0;
}

// Line by line, so that a log collector reading a pipe sees each line when it is written.
void ConsoleOutput::_flushLocked(bool whole) {
    if (_broken) {
        _pending.clear();
        return;
    }
    const std::size_t end = whole ? _pending.size() : _pending.rfind('\n') + 1;
    std::size_t done = 0;
    while (done < end) {
        const ssize_t n = ::write(_fd, _pending.data() + done, end - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const std::string report = std::string("Console output failed: ") +
                                   (n < 0 ? std::strerror(errno) : "nothing written") +
                                   "; further console lines are dropped, the server goes on\n";
        [[maybe_unused]] const ssize_t ignored = ::write(_reportFd, report.data(), report.size());
        _broken = true;
        _pending.clear();
        return;
    }
    _pending.erase(0, end);
}

void guardStandardOutput() {
    // Started with a standard stream closed, the next socket or file opened would take its
    // number and receive the console lines; /dev/null holds the place instead.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int placeholder = ::open("/dev/null", O_RDWR);
            if (placeholder > 2) ::close(placeholder);
        }
    }
    // Never destroyed: std::cout flushes into it at exit, after static objects are gone.
    static ConsoleOutput* const output = new ConsoleOutput();
    std::cout.flush();
    std::cout.rdbuf(output);
}

}  // namespace quillaby::server
