/*
 * Checks the owner's JSON request bodies: parseJson turns the text into JSON, parseObject also
 * requires an object whose keys are all allowed, and each field helper then checks one value.
 * Every refusal goes through badRequest, which throws HttpError 400. Messages name the key as
 * quotedKey writes it, and bounds as realText writes them.
 */
#include "api/request_body.h"

#include <cmath>
#include <cstdint>

#include "util/json/json_real.h"

namespace quillaby::api {
namespace {

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point counts
// once. For example, "né" is 3 bytes and 2 characters. The byte sequence itself is not validated.
std::size_t codePoints(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

[[noreturn]] void badRequest(const std::string& message) {
    throw HttpError(400, message);
}

}  // namespace

std::string quotedKey(std::string_view key) {
    return "'" + std::string(key) + "'";
}

std::string realText(double value) {
    std::string out;
    appendJsonReal(out, value);
    return out;
}

Json parseJson(const std::string& body) {
    // With exceptions turned off, text that does not parse comes back as a discarded value instead
    // of throwing, and the next line turns that into a 400.
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) badRequest("the body is not valid JSON");
    return value;
}

Json parseObject(const std::string& body, std::initializer_list<std::string_view> allowed) {
    Json value = parseJson(body);
    if (!value.is_object()) badRequest("the body must be a JSON object");
    for (const auto& [key, item] : value.items()) {
        bool known = false;
        for (std::string_view name : allowed) known = known || key == name;
        if (!known) badRequest("unknown key " + quotedKey(key));
    }
    return value;
}

std::string textField(const Json& value, std::string_view key, std::size_t min, std::size_t max) {
    // The message is built before both checks, so a wrong type and a wrong length give the same
    // text, e.g. "'name' must be a text of 1 to 64 characters".
    const std::string message = quotedKey(key) + " must be a text of " + std::to_string(min) +
                                " to " + std::to_string(max) + " characters";
    if (!value.is_string()) badRequest(message);
    const auto& s = value.get_ref<const std::string&>();
    const std::size_t length = codePoints(s);
    if (length < min || length > max) badRequest(message);
    // The check works byte by byte: bytes from 0x80 up pass, so multi-byte letters are kept, while
    // tab, newline and DEL are refused.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) badRequest(quotedKey(key) + " must not hold control characters");
    }
    return s;
}

std::optional<double> numberField(const Json& value, std::string_view key, double low,
                                  double high) {
    // Null is accepted before any type or bound check, so it passes whatever low and high are.
    if (value.is_null()) return std::nullopt;
    const std::string message = quotedKey(key) + " must be a number from " + realText(low) +
                                " to " + realText(high) + ", or null";
    if (!value.is_number()) badRequest(message);
    const double v = value.get<double>();
    // With low 0 and high 100, 100.5 is refused, and so are NaN and infinities.
    if (!std::isfinite(v) || v < low || v > high) badRequest(message);
    return v;
}

std::optional<std::int64_t> integerOrNullField(const Json& value, std::string_view key) {
    if (value.is_null()) return std::nullopt;
    // Unsigned values above INT64_MAX are refused here, before get<std::int64_t> could wrap them.
    // Values parsed as floats, such as 3.0, fail is_number_integer.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX))
        badRequest(quotedKey(key) + " must be an integer or null");
    return value.get<std::int64_t>();
}

}  // namespace quillaby::api
