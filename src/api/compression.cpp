#include "api/compression.h"

#include <zlib.h>

#include <climits>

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

}  // namespace quillaby::api
