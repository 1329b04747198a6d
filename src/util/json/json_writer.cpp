/*
 * Builds JSON text by appending to one string. A single flag, _needComma, records whether the next
 * key or value must be preceded by a comma. Each begin and value call writes the separator first;
 * key clears the flag so that the value after the colon gets no comma, and end calls set it
 * because a closed container is itself a value. Keeping begin and end paired, and keys alternating
 * with values, is up to the caller. take hands over the text and resets the writer.
 */
#include "util/json/json_writer.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/json/json_real.h"

namespace quillaby::util {
namespace {

using Json = nlohmann::ordered_json;

// Printable ASCII other than the quote and the backslash is written unchanged by any JSON
// printer; everything else goes through nlohmann's escaping.
bool isPlain(std::string_view text) {
    for (const char c : text) {
        // char may be signed, so bytes above 0x7f read as negative and fail the c < 0x20 test;
        // either way, non-ASCII text goes through nlohmann.
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

void JsonWriter::_separate() {
    if (_needComma) _out.push_back(',');
}

void JsonWriter::_string(std::string_view text) {
    if (isPlain(text)) {
        _out.push_back('"');
        _out.append(text);
        _out.push_back('"');
    } else {
        // With error_handler_t::replace, invalid UTF-8 becomes U+FFFD instead of throwing;
        // ensure_ascii false keeps valid UTF-8 unescaped.
        _out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

JsonWriter& JsonWriter::beginArray() {
    _separate();
    _out.push_back('[');
    _needComma = false;
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    _out.push_back(']');
    _needComma = true;
    return *this;
}

JsonWriter& JsonWriter::beginObject() {
    _separate();
    _out.push_back('{');
    _needComma = false;
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    _out.push_back('}');
    _needComma = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    _separate();
    _string(name);
    _out.push_back(':');
    _needComma = false;
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
    _separate();
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    _out.append(digits, written.ptr);
    _needComma = true;
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    // NaN and the infinities are written as null, since appendJsonReal accepts only finite values.
    if (!std::isfinite(number)) return value(nullptr);
    _separate();
    appendJsonReal(_out, number);
    _needComma = true;
    return *this;
}

JsonWriter& JsonWriter::value(const Json& document) {
    switch (document.type()) {
        case Json::value_t::object:
            beginObject();
            // ordered_json iterates members in insertion order, so the output keeps the document's
            // key order.
            for (const auto& [name, member] : document.items()) {
                key(name);
                value(member);
            }
            return endObject();
        case Json::value_t::array:
            beginArray();
            for (const Json& element : document) value(element);
            return endArray();
        case Json::value_t::string:
            return value(document.get_ref<const std::string&>());
        case Json::value_t::boolean:
            return value(document.get<bool>());
        case Json::value_t::number_integer:
            return value(document.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            _separate();
            // nlohmann's dump writes the digits, so values above the int64 range are not passed
            // through value(std::int64_t).
            _out += document.dump();
            _needComma = true;
            return *this;
        }
        case Json::value_t::number_float:
            return value(document.get<double>());
        default:  // null, and the binary and discarded kinds that JSON text cannot hold
            return value(nullptr);
    }
}

JsonWriter& JsonWriter::value(bool flag) {
    _separate();
    _out += flag ? "true" : "false";
    _needComma = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::nullptr_t) {
    _separate();
    _out += "null";
    _needComma = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    _separate();
    _string(text);
    _needComma = true;
    return *this;
}

std::string JsonWriter::take() {
    std::string out = std::move(_out);
    // Clearing after the move leaves the moved-from string empty, ready for the next document.
    _out.clear();
    _needComma = false;
    return out;
}

}  // namespace quillaby::util
