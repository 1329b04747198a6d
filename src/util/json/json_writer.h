#pragma once
// JSON text written straight into a string, in the form of nlohmann's compact dump (escapes,
// U+FFFD for bytes that are not UTF-8) but with every real in its shortest round-trip form,
// without building a document first: the list routes answer up to hundreds of records per
// request, and building them as ordered_json objects costs several times more than the rest
// of the request. Documents that are built anyway (the dashboard) are written through it too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quillaby::util {

class JsonWriter {
  public:
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::int64_t number);
    JsonWriter& value(double number);  // shortest round trip; 5 is written 5.0, NaN null
    JsonWriter& value(bool flag);
    JsonWriter& value(std::nullptr_t);
    JsonWriter& value(std::string_view text);
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const nlohmann::ordered_json& document);
    template <typename T>
    JsonWriter& value(const std::optional<T>& maybe) {
        return maybe ? value(*maybe) : value(nullptr);
    }

    // A member: its key, then its value.
    template <typename T>
    JsonWriter& field(std::string_view name, const T& member) {
        key(name);
        return value(member);
    }

    // Goes on with a list whose earlier members went out in another text (an answer sent in
    // pieces): the next value is separated from them by a comma.
    JsonWriter& continueList() {
        _needComma = true;
        return *this;
    }

    // Room for this many more bytes, so that long lists are not copied while they grow.
    void reserve(std::size_t bytes) { _out.reserve(_out.size() + bytes); }

    // The text written so far; the writer is empty afterwards.
    std::string take();

  private:
    void _separate();
    void _string(std::string_view text);

    std::string _out;
    // A value or a closed container was just written, so the next member needs a comma.
    bool _needComma = false;
};

}  // namespace quillaby::util
