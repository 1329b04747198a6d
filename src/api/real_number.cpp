/*
 * Turns optional text into an optional real: absent stays absent, and text util::parsePlainReal
 * rejects throws ApiError.
 */
#include "api/real_number.h"

#include "api/answer.h"
#include "util/real_text.h"

namespace quillaby::api {

std::optional<double> parseReal(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const auto value = util::parsePlainReal(*text);
    if (!value) throw ApiError("invalid number");
    return value;
}

}  // namespace quillaby::api
