#pragma once
// The owner's request bodies: JSON objects with known keys and checked values. Every check
// throws HttpError 400 with a message that names the key, and nothing is changed then.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "api/answer.h"

namespace quillaby::api {

// The longest name the owner gives a meter or an address, in characters.
inline constexpr std::size_t kMaxNameLength = 64;

// The body as a JSON object whose keys are all among `allowed`.
Json parseObject(const std::string& body, std::initializer_list<std::string_view> allowed);
// The body as JSON of any kind.
Json parseJson(const std::string& body);
// A text of min to max characters without control characters.
std::string textField(const Json& value, std::string_view key, std::size_t min, std::size_t max);
// A finite real within [low, high], or null.
std::optional<double> numberField(const Json& value, std::string_view key, double low, double high);
std::optional<std::int64_t> integerOrNullField(const Json& value, std::string_view key);
// "'key'", as messages name a key.
std::string quotedKey(std::string_view key);
// A real as the API writes it (shortest text that reads back the same).
std::string realText(double value);

}  // namespace quillaby::api
