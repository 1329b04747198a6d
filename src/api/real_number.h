#pragma once
// Real numbers that arrive as text: the unit_cost parameter and the stored unit costs.
// Thread safety: called on the database threads as well; storedUnitCost's warning is said
// once per key and text whichever thread meets it first.
#include <optional>
#include <string>
#include <string_view>

namespace quillaby::api {

// Null for null; otherwise the text must be a plain real number (sign, digits, optional
// fraction and exponent) with a finite value, else ApiError "invalid number".
std::optional<double> parseReal(std::optional<std::string_view> text);

// A unit cost stored in the settings under `key`: a text that is no finite number counts as
// no price (it was typed by hand; one bad row must not take the dashboards down), with one
// warning on standard error per key and text.
std::optional<double> storedUnitCost(std::string_view key, const std::optional<std::string>& text);

}  // namespace quillaby::api
