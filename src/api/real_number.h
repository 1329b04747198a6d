#pragma once
// Real numbers that arrive as text: the unit_cost parameter.
#include <optional>
#include <string_view>

namespace quillaby::api {

// Null for null; otherwise the text must be a plain real number (sign, digits, optional
// fraction and exponent) with a finite value, else ApiError "invalid number".
std::optional<double> parseReal(std::optional<std::string_view> text);

}  // namespace quillaby::api
