/*
 * Handles SIGBUS from SQLite's mapped files in two steps. unwritableDatabaseFile checks the "-shm"
 * and "-wal" files at start-up. reportBusErrorsFor prepares the message in a static buffer and
 * installs a handler that only writes it and exits.
 */
#include "server/mapped_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace quillaby::server {

namespace {

// Written by the handler as it is: nothing in a signal handler may allocate.
char busErrorLine[1024];
// The handler reads only these two globals, so they are filled before sigaction installs it.
std::size_t busErrorLength = 0;

void onBusError(int) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, busErrorLine, busErrorLength);
    ::_exit(1);
}

}  // namespace

std::optional<std::string> unwritableDatabaseFile(const std::string& dbPath) {
    for (const char* suffix : {"-shm", "-wal"}) {
        const std::string path = dbPath + suffix;
        // O_NOFOLLOW makes a symbolic link fail to open, so the link is skipped rather than
        // judged.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;  // not there (SQLite makes it) or not ours to judge
        int flags = 0;
        // A filesystem without these flags fails the ioctl and goes on to the plain write test.
        // The flag test comes first because it gives the more specific message.
        const bool locked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                            (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
        ::close(fd);
        if (locked)
            return "its file '" + path + "' is immutable or append-only (see lsattr; chattr -i -a)";
        const int writable = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (writable < 0)
            return "its file '" + path + "' cannot be written: " + std::strerror(errno);
        ::close(writable);
    }
    return std::nullopt;
}

void reportBusErrorsFor(const std::string& dbPath) {
    const std::string line =
        "Error: bus error (SIGBUS) writing a memory-mapped file, most likely '" + dbPath +
        "-shm' made unwritable while the server ran; exiting so that it "
        "can be restarted\n";
    // A longer line is cut to the buffer's 1024 bytes rather than overrunning it.
    busErrorLength = std::min(line.size(), sizeof busErrorLine);
    std::memcpy(busErrorLine, line.data(), busErrorLength);
    struct sigaction action {};
    action.sa_handler = onBusError;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace quillaby::server
