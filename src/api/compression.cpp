#include "api/compression.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace quillaby::api {

std::optional<std::string> gzipCompress(std::string_view plain) {
    if (plain.size() > UINT_MAX) return std::nullopt;
    z_stream zs{};
    // 15 window bits plus 16: a gzip header and trailer rather than zlib's. Level 6 is
    // zlib's default; higher levels gain a few percent on JSON at several times the work,
    // which the event loop would pay on every answer.
    constexpr int kGzipWindowBits = 15 + 16;
    constexpr int kMemLevel = 8;
    if (deflateInit2(&zs, 6, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out(deflateBound(&zs, static_cast<uLong>(plain.size())), '\0');
    // zlib's interface is not const-correct; it does not write to the input.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto written = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
}

struct GzipStream::ZStream {
    z_stream zs{};
    bool open = false;
};

// Each block is prefixed with its size, so that what is freed can be taken off the count.
void* GzipStream::_alloc(void* opaque, unsigned items, unsigned size) {
    const std::size_t bytes = std::size_t{items} * size;
    auto* block = static_cast<std::max_align_t*>(std::malloc(sizeof(std::max_align_t) + bytes));
    if (!block) return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    static_cast<GzipStream*>(opaque)->_allocated += bytes;
    return block + 1;
}

void GzipStream::_free(void* opaque, void* address) {
    auto* block = static_cast<std::max_align_t*>(address) - 1;
    std::size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    static_cast<GzipStream*>(opaque)->_allocated -= bytes;
    std::free(block);
}

std::unique_ptr<GzipStream> GzipStream::open() {
    std::unique_ptr<GzipStream> stream(new GzipStream);
    stream->_zs = std::make_unique<ZStream>();
    z_stream& zs = stream->_zs->zs;
    zs.zalloc = &GzipStream::_alloc;
    zs.zfree = &GzipStream::_free;
    zs.opaque = stream.get();
    // A 4 KiB window and memLevel 5: about 32 KiB of zlib state where the defaults take
    // 256 KiB (zlib's zconf.h gives the formula); plus 16 for the gzip wrapping.
    constexpr int kWindowBits = 12 + 16;
    constexpr int kMemLevel = 5;
    if (deflateInit2(&zs, 6, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    stream->_zs->open = true;
    return stream;
}

GzipStream::~GzipStream() {
    if (_zs && _zs->open) deflateEnd(&_zs->zs);
}

std::optional<std::string> GzipStream::push(std::string_view plain, bool last) {
    if (!_zs->open || plain.size() > UINT_MAX) return std::nullopt;
    z_stream& zs = _zs->zs;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    // The bound covers one deflate call's output; the flush marker and the trailer add a
    // few bytes that a second round takes when they do not fit.
    std::string out(deflateBound(&zs, static_cast<uLong>(plain.size())) + 16, '\0');
    std::size_t used = 0;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        zs.avail_out = static_cast<uInt>(out.size() - used);
        const int rc = deflate(&zs, flush);
        used = out.size() - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) return std::nullopt;
        // Room left over: a flush is complete (an end would have said so).
        if (zs.avail_out > 0) {
            if (last) return std::nullopt;
            break;
        }
        out.resize(out.size() * 2);
    }
    out.resize(used);
    if (last) {
        deflateEnd(&zs);
        _zs->open = false;
    }
    return out;
}

}  // namespace quillaby::api
