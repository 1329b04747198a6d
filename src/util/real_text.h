#pragma once
#include <optional>
#include <string_view>

namespace quillaby::util {

// A real number written plainly: an optional sign, digits with an optional fraction, an
// optional exponent, and a finite value. Anything else (blanks, "inf", "0x1p3", "1,5",
// 1e400) is none.
std::optional<double> parsePlainReal(std::string_view text);

}  // namespace quillaby::util
