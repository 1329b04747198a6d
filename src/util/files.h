#pragma once
// Small POSIX file helpers for code that must not lose data on the way: descriptors with one
// owner, whole reads and writes, and the fsyncs that make a rename durable.
// Thread safety: stateless, apart from the descriptor each FileDescriptor owns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillaby::util {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : _fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : _fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    int release() noexcept;
    void reset() noexcept;

  private:
    int _fd = -1;
};

// The text of errno for messages ("No such file or directory").
std::string errnoText(int error);

// open(2), throwing std::system_error that names the path.
FileDescriptor openFile(const std::string& path, int flags, unsigned mode = 0);
// Creates a new file beside `near` named "<near>.<tag>-XXXXXX" (mode 0600) and sets `path`
// to its name. Throws std::system_error.
FileDescriptor makeTempFileBeside(const std::string& near, std::string_view tag, std::string& path);

// Reads up to `size` bytes, fewer only at the end of the file. Throws std::system_error.
std::size_t readSome(int fd, char* data, std::size_t size);
// Writes all of `data`. Throws std::system_error.
void writeAll(int fd, std::string_view data);
// Copies everything from the position of `fromFd` to its end. Throws std::system_error.
void copyAll(int fromFd, int toFd);
// fsync(2) of the file, then of the folder that holds `path`, so that a rename or a new
// name there survives a power cut. Throws std::system_error.
void syncFile(int fd, const std::string& path);
void syncFolderOf(const std::string& path);

// A large file written while the server goes on storing readings. Left to itself the kernel
// gathers hundreds of megabytes of the copy's dirty pages and writes them out at once, and the
// server's next commit waits behind that for seconds; written out and waited for a few
// megabytes at a time, the copy never puts more than that in the card's queue ahead of a commit.
class WritebackPacer {
  public:
    static constexpr std::uint64_t kDefaultEvery = 4ull * 1024 * 1024;
    explicit WritebackPacer(int fd, std::uint64_t every = kDefaultEvery) : _fd(fd), _every(every) {}
    // Counts bytes just written, writing out what has gathered once it reaches `every`.
    void wrote(std::uint64_t bytes);
    // Writes out and waits for what is dirty now. Throws std::system_error.
    void flush();

  private:
    int _fd;
    std::uint64_t _every;
    std::uint64_t _pending = 0;
};

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string& path);

// Removes the file when the scope ends unless released (a temporary that did not make it).
class RemoveOnExit {
  public:
    explicit RemoveOnExit(std::string path) : _path(std::move(path)) {}
    ~RemoveOnExit();
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    void release() { _path.clear(); }
    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

}  // namespace quillaby::util
