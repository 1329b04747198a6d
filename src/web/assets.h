#pragma once
// The dashboard's files, embedded in the binary at build time (see embed_assets.cmake).
#include <cstddef>
#include <span>
#include <string_view>

namespace quillaby::web {

struct Bytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    std::string_view view() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct Asset {
    std::string_view url;          // "/ui/app.js"
    std::string_view contentType;  // with charset for text
    std::string_view etag;         // quoted, from the content's hash
    Bytes plain;
    Bytes gzip;  // size 0 when compressing would not have saved anything
};

std::span<const Asset> allAssets();
// Null when no embedded file has that URL.
const Asset* findAsset(std::string_view url);

}  // namespace quillaby::web
