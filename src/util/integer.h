#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillaby::util {

// Integers as the API reads them from paths and queries: optional white space around,
// an optional sign, then decimal digits or 0x/0X and hexadecimal digits. Anything else,
// and any value outside the signed 64-bit range, is no integer.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace quillaby::util
