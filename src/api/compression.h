#pragma once
// gzip for the API's JSON answers: a year's dashboard is five times smaller compressed, and
// the page polls /api/recent every few seconds.
// Thread safety: gzipCompress is stateless; a GzipStream belongs to one answer.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillaby::api {

// Smaller answers gain less than the header and the work cost.
inline constexpr std::size_t kGzipMinBytes = 1024;

// The gzip stream (RFC 1952) of `plain`; none when zlib fails, and the answer then goes out
// uncompressed.
std::optional<std::string> gzipCompress(std::string_view plain);

// One gzip stream for an answer sent in pieces. Every piece is flushed to a byte boundary,
// so the client can unpack each one as it arrives instead of waiting for the next. The
// stream lives as long as its answer, also while a client reads slowly, so its window and
// hash table are kept small: JSON lists repeat within a record or two, and a 4 KiB window
// compresses them as well as the full 32 KiB one.
class GzipStream {
  public:
    // None when zlib cannot start a stream.
    static std::unique_ptr<GzipStream> open();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // The compressed bytes of the next piece; with `last` the stream's end follows them.
    // None when zlib fails: what went out so far cannot be completed, so the answer must end.
    std::optional<std::string> push(std::string_view plain, bool last);
    // What zlib holds for this stream now, for the account of memory held for clients.
    std::size_t stateBytes() const { return _allocated; }

  private:
    GzipStream() = default;
    static void* _alloc(void* opaque, unsigned items, unsigned size);
    static void _free(void* opaque, void* address);

    struct ZStream;
    std::unique_ptr<ZStream> _zs;
    std::size_t _allocated = 0;
};

}  // namespace quillaby::api
