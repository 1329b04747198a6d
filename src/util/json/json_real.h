#pragma once
// A real number as JSON text: the shortest decimal that reads back to the same double, in
// the layout the API has always used (a fraction or an exponent is always present, "5.0";
// positions -4 to 15 of the decimal point written out, "0.0001" and "100000000000000.0";
// beyond that an exponent of at least two digits, "1e-05", "1.5e+21").
#include <string>

namespace quillaby {

// Appends `value`, which must be finite (JSON has no text for the others).
void appendJsonReal(std::string& out, double value);

}  // namespace quillaby
