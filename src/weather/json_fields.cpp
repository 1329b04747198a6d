/*
 * Turns web-service JSON into checked values. parseObject yields the root object. object, number,
 * optionalText and memberOrNull read named members. asNumber and the two plausibility checks
 * refuse bad values. Every refusal throws AnswerError, with the quoted member name or the
 * offending value in its message. The readers keep no state and can be called in any order;
 * callers catch AnswerError to treat the answer as malformed.
 */
#include "weather/json_fields.h"

#include <cmath>
#include <cstdio>

namespace quillaby::weather {
namespace {

std::string quoted(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

}  // namespace

void checkCoordinates(double lat, double lng) {
    // The range test is negated so that a NaN coordinate, for which every comparison is false, is
    // refused too. The bounds themselves pass, so (90, -180) is accepted.
    if (!(std::fabs(lat) <= 90 && std::fabs(lng) <= 180)) {
        char text[96];
        std::snprintf(text, sizeof text, "implausible coordinates (%g, %g)", lat, lng);
        throw AnswerError(text);
    }
}

double plausibleTemperature(double fahrenheit, std::string_view what) {
    // The negated form also refuses NaN. -100 and 150 themselves pass, while 150.5 is refused.
    if (!(fahrenheit >= -100 && fahrenheit <= 150)) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", fahrenheit);
        throw AnswerError("implausible " + std::string(what) + " " + text + " F");
    }
    return fahrenheit;
}

nlohmann::json parseObject(std::string_view body) {
    // With false as the third argument the library returns a discarded value instead of throwing,
    // so malformed JSON becomes an AnswerError rather than the library's own exception.
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) throw AnswerError("the answer is not valid JSON");
    if (!value.is_object()) throw AnswerError("the answer is not a JSON object");
    return value;
}

const nlohmann::json& memberOrNull(const nlohmann::json& parent, std::string_view name) {
    // A function-local static gives a null that lives for the whole program, so returning it by
    // reference never dangles.
    static const nlohmann::json kNull;
    const auto found = parent.find(name);
    return found == parent.end() ? kNull : *found;
}

const nlohmann::json& object(const nlohmann::json& parent, std::string_view name) {
    const auto found = parent.find(name);
    if (found == parent.end()) throw AnswerError(quoted(name) + " is missing");
    if (!found->is_object()) throw AnswerError(quoted(name) + " is not a JSON object");
    return *found;
}

double asNumber(const nlohmann::json& value, std::string_view what) {
    if (!value.is_number()) throw AnswerError(std::string(what) + " is not a number");
    // Integer and unsigned JSON numbers convert here as well, so 72 reads as 72.0.
    return value.get<double>();
}

double number(const nlohmann::json& parent, std::string_view name) {
    const auto found = parent.find(name);
    if (found == parent.end()) throw AnswerError(quoted(name) + " is missing");
    return asNumber(*found, quoted(name));
}

std::string optionalText(const nlohmann::json& parent, std::string_view name) {
    const nlohmann::json& value = memberOrNull(parent, name);
    if (value.is_null()) return {};
    if (!value.is_string()) throw AnswerError(quoted(name) + " is not a text");
    return value.get<std::string>();
}

}  // namespace quillaby::weather
