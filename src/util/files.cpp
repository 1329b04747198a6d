/*
 * Wraps POSIX file calls: reads and writes retry when EINTR cuts them short, and any other failure
 * becomes a std::system_error that carries errno and a path or operation name. FileDescriptor owns
 * one descriptor and closes it on destruction or reassignment, while release hands it out without
 * closing. WritebackPacer counts the bytes written to one descriptor and forces writeback each
 * time enough have gathered. RemoveOnExit unlinks its path when the scope ends unless it was
 * released.
 */
#include "util/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace quillaby::util {
namespace {

[[noreturn]] void fail(const std::string& what) {
    // errno must still hold the failing call's value here, so nothing that can change errno may
    // run between that call and fail.
    throw std::system_error(errno, std::generic_category(), what);
}

constexpr std::size_t kCopyChunk = 256 * 1024;

}  // namespace

FileDescriptor::~FileDescriptor() {
    reset();
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check, reset would close the very descriptor that release then hands back.
    if (this != &other) {
        reset();
        _fd = other.release();
    }
    return *this;
}

int FileDescriptor::release() noexcept {
    const int fd = _fd;
    _fd = -1;
    return fd;
}

void FileDescriptor::reset() noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

std::string errnoText(int error) {
    return std::generic_category().message(error);
}

FileDescriptor openFile(const std::string& path, int flags, unsigned mode) {
    // O_CLOEXEC is always added, so the descriptor is not inherited by programs the process
    // executes.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) fail(path);
    return FileDescriptor(fd);
}

FileDescriptor makeTempFileBeside(const std::string& near, std::string_view tag,
                                  std::string& path) {
    std::string name = near + "." + std::string(tag) + "-XXXXXX";
    // mkostemp rewrites the trailing XXXXXX in place, so it needs a mutable, NUL-terminated
    // buffer; the final name is then copied back into path.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create a file beside " + near);
    path.assign(buffer.data());
    return FileDescriptor(fd);
}

std::size_t readSome(int fd, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("read");
        }
        // End of file: this is the only way a count below size is returned.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void copyAll(int fromFd, int toFd) {
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        const std::size_t n = readSome(fromFd, buffer.data(), buffer.size());
        // Only an empty read ends the copy; a short read is written out, and the next read then
        // returns 0.
        if (n == 0) return;
        writeAll(toFd, std::string_view(buffer.data(), n));
    }
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a" gives "/" rather than an empty folder name, and "a/b" gives "a".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void syncFile(int fd, const std::string& path) {
    if (::fsync(fd) != 0) fail(path);
}

void syncFolderOf(const std::string& path) {
    const std::string folder = folderOf(path);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(folder);
    const FileDescriptor owned(fd);
    // Some file systems (vfat on a USB stick) cannot sync a folder: the rename stands anyway.
    if (::fsync(fd) != 0 && errno != EINVAL) fail(folder);
}

void WritebackPacer::wrote(std::uint64_t bytes) {
    _pending += bytes;
    if (_pending >= _every) flush();
}

void WritebackPacer::flush() {
    // The counter restarts before the sync, so it is zero even when the sync throws.
    _pending = 0;
    // Only the data: the file's size and blocks are made durable once, by the final fsync.
    if (::sync_file_range(_fd, 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0 &&
        errno != ESPIPE && errno != EINVAL)
        fail("write");
}

RemoveOnExit::~RemoveOnExit() {
    if (!_path.empty()) ::unlink(_path.c_str());
}

}  // namespace quillaby::util
