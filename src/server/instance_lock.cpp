/*
 * Holds one advisory flock on the database's ".lock" file for the life of the process. take opens
 * or creates the file, tries an exclusive lock without blocking and, on success, writes the pid
 * into it. The descriptor is kept in _fd until the destructor closes it, which releases the lock.
 */
#include "server/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quillaby::server {

std::string InstanceLock::lockPathFor(const std::string& dbPath) {
    return dbPath + ".lock";
}

InstanceLock::~InstanceLock() {
    if (_fd >= 0) ::close(_fd);
}

InstanceLock::Result InstanceLock::take(const std::string& dbPath) {
    const std::string path = lockPathFor(dbPath);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Result{.taken = true, .holder = std::nullopt};
    // When the lock is held elsewhere, the file is read for the holder's pid. Text that is not a
    // positive number leaves holder empty, and taken stays false.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Result result;
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        if (n > 0) {
            char* end = nullptr;
            const long pid = std::strtol(text, &end, 10);
            if (end != text && pid > 0) result.holder = static_cast<pid_t>(pid);
        }
        ::close(fd);
        return result;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The pid is for the message of a second server only; failing to write it costs nothing.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    // A second successful take replaces the descriptor and closes the one held before.
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
    return Result{.taken = true, .holder = std::nullopt};
}

}  // namespace quillaby::server
