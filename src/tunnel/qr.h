#pragma once
// A QR code of a text drawn for a terminal: two modules per character cell with the Unicode
// half blocks, light modules lit (for a dark terminal), a quiet zone of four modules around it.
#include <string>
#include <string_view>

namespace quillaby::tunnel {

inline constexpr int kQrQuietZone = 4;

// Empty when the text cannot be encoded.
std::string renderQrCode(std::string_view text);

// The same code as an SVG image for a web page: dark modules on white, one unit per module.
// Empty when the text cannot be encoded.
std::string renderQrSvg(std::string_view text);

}  // namespace quillaby::tunnel
