#pragma once
// gzip for the API's JSON answers: a year's dashboard is five times smaller compressed, and
// the page polls /api/recent every few seconds.
// Thread safety: stateless.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillaby::api {

// Smaller answers gain less than the header and the work cost.
inline constexpr std::size_t kGzipMinBytes = 1024;

// The gzip stream (RFC 1952) of `plain`; none when zlib fails, and the answer then goes out
// uncompressed.
std::optional<std::string> gzipCompress(std::string_view plain);

}  // namespace quillaby::api
