#pragma once
// Reading members of the web services' JSON answers, with errors that name the member.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillaby::weather {

class AnswerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The body as a JSON object; AnswerError for malformed JSON or another kind of value.
nlohmann::json parseObject(std::string_view body);
// A member that must be a JSON object.
const nlohmann::json& object(const nlohmann::json& parent, std::string_view name);
// A member that must be a number; integers read as reals.
double number(const nlohmann::json& parent, std::string_view name);
// A text member; empty when absent or null.
std::string optionalText(const nlohmann::json& parent, std::string_view name);
// A member, or null when absent.
const nlohmann::json& memberOrNull(const nlohmann::json& parent, std::string_view name);
// A number as a real; AnswerError naming `what` for any other value.
double asNumber(const nlohmann::json& value, std::string_view what);

// Values no place on Earth has are refused (AnswerError) rather than stored: a service that
// answers them is broken or hostile. Temperatures are in degrees Fahrenheit.
void checkCoordinates(double lat, double lng);
double plausibleTemperature(double fahrenheit, std::string_view what);

}  // namespace quillaby::weather
