/*
 * Streams files through zlib in gzip format. gzipFile reads fixed chunks, feeds each to a
 * Deflater, writes out what comes back and paces the writeback. gunzipFile drives inflate
 * directly, with a scope guard that ends the stream on every exit. Deflater keeps its z_stream in
 * a Stream defined only in this file, behind a unique_ptr.
 */
#include "util/gzip.h"

#include <unistd.h>
#include <zlib.h>

#include <array>
#include <vector>

#include "util/files.h"

namespace quillaby::util {
namespace {

// 15 window bits plus 16: a gzip header and trailer rather than zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

struct Deflater::Stream {
    z_stream zs{};
};

Deflater::Deflater() : _stream(std::make_unique<Stream>()) {
    if (deflateInit2(&_stream->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        // With no stream, the destructor makes no deflateEnd call for a stream that never started.
        _stream.reset();
        throw GzipError("cannot start gzip compression");
    }
}

Deflater::~Deflater() {
    if (_stream) deflateEnd(&_stream->zs);
}

std::string Deflater::push(std::string_view plain, bool finish) {
    z_stream& zs = _stream->zs;
    // zlib's interface is not const-correct; it does not write to the input.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    std::string out;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
        zs.avail_out = static_cast<uInt>(buffer.size());
        const int rc = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) throw GzipError("gzip compression failed");
        out.append(buffer.data(), buffer.size() - zs.avail_out);
        // Without finish, input that is used up while the buffer still has room means deflate has
        // nothing more to emit for now; with finish, the loop runs until Z_STREAM_END, which comes
        // only once the trailer has been written.
        if (finish ? rc == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out != 0) break;
    }
    return out;
}

void gzipFile(int fromFd, int toFd, const std::atomic<bool>* stop) {
    Deflater deflater;
    WritebackPacer pacer(toFd);
    std::vector<char> buffer(kChunk);
    for (;;) {
        // The flag is checked before each read, so a stop takes effect between chunks.
        if (stop && stop->load()) throw GzipError("stopped before the copy was compressed");
        const std::size_t n = readSome(fromFd, buffer.data(), buffer.size());
        // A chunk shorter than the buffer means readSome reached end of file, so that chunk
        // finishes the stream; a file of exactly 512 KiB gives two full chunks and then an empty
        // read that only finishes.
        const bool last = n < buffer.size();
        const std::string packed = deflater.push(std::string_view(buffer.data(), n), last);
        writeAll(toFd, packed);
        pacer.wrote(packed.size());
        if (last) return;
    }
}

void gunzipFile(int fromFd, int toFd) {
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK)
        throw GzipError("cannot start gzip decompression");
    struct End {
        z_stream& zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};
    std::vector<char> in(kChunk);
    std::vector<char> out(kChunk);
    int rc = Z_OK;
    bool any = false;
    // Reading stops at Z_STREAM_END, so any bytes after the first gzip member are never read.
    while (rc != Z_STREAM_END) {
        const std::size_t n = readSome(fromFd, in.data(), in.size());
        // The input ran out before Z_STREAM_END: no bytes at all means an empty file, otherwise
        // the stream was cut short.
        if (n == 0) {
            throw GzipError(any ? "the gzip file is cut short" : "the file is empty");
        }
        any = true;
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(n);
        // As zlib's own example: inflate until the output buffer is left with room, so that
        // nothing stays held inside zlib when the next input is read.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR)
                throw GzipError(std::string("the gzip data is damaged") +
                                (zs.msg ? std::string(" (") + zs.msg + ")" : std::string()));
            if (rc == Z_MEM_ERROR) throw GzipError("out of memory while unpacking");
            writeAll(toFd, std::string_view(out.data(), out.size() - zs.avail_out));
        } while (zs.avail_out == 0 && rc != Z_STREAM_END);
    }
}

bool startsWithGzipMagic(int fd) {
    unsigned char magic[2] = {};
    const ssize_t n = ::pread(fd, magic, sizeof magic, 0);
    // pread leaves the file position unchanged; fewer than two bytes, or a failed pread, count as
    // no magic.
    return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

}  // namespace quillaby::util
