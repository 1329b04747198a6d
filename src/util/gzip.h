#pragma once
// gzip (RFC 1952) for copies of the database: compressed while they are written, unpacked
// into a plain file when read back. The whole 32 KiB window and zlib's default level: a
// database's pages repeat across kilobytes (time texts, index keys), and the copy is made
// once a day, not once per request.
// Thread safety: a Deflater belongs to one thread at a time; the functions are stateless.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillaby::util {

class GzipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Deflater {
  public:
    // Throws GzipError when zlib cannot start a stream.
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The compressed bytes that `plain` adds (often none: zlib keeps what it has not yet
    // decided on); with `finish` the rest and the stream's trailer follow, and the stream ends.
    std::string push(std::string_view plain, bool finish);

  private:
    struct Stream;
    std::unique_ptr<Stream> _stream;
};

// Compresses what can be read from `fromFd` until its end into `toFd`. Throws GzipError, or
// std::system_error when a read or a write fails.
// With `stop` set (from another thread) it ends early, throwing GzipError.
void gzipFile(int fromFd, int toFd, const std::atomic<bool>* stop = nullptr);
// Unpacks the gzip stream read from `fromFd` into `toFd`. Throws GzipError when the bytes are
// no gzip stream, or one that is damaged or cut short.
void gunzipFile(int fromFd, int toFd);
// Whether the bytes at the start of the file are gzip's magic number (the position is kept).
bool startsWithGzipMagic(int fd);

}  // namespace quillaby::util
