/*
 * Encodes text with libqrencode at error-correction level M, 8-bit mode and case-sensitive, then
 * draws the module grid either as an SVG path or as terminal text. Both renderers add kQrQuietZone
 * light modules on every side and test only bit 0 of each module byte.
 */
#include "tunnel/qr.h"

#include <qrencode.h>

#include <memory>
#include <string>

namespace quillaby::tunnel {

namespace {

std::unique_ptr<QRcode, void (*)(QRcode*)> encode(std::string_view text) {
    const std::string input(text);
    // Owned with QRcode_free so the code is released on every return; the pointer is null when
    // encoding fails.
    return {QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free};
}

}  // namespace

std::string renderQrSvg(std::string_view text) {
    const auto code = encode(text);
    if (!code) return {};
    const int width = code->width;
    // A 21-module code gives a 29-unit square viewBox.
    const std::string full = std::to_string(width + 2 * kQrQuietZone);
    std::string out =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + full + " " + full +
        "\" shape-rendering=\"crispEdges\" role=\"img\">" +
        "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            if ((code->data[y * width + x] & 1) == 0) continue;
            // Each dark module becomes a closed 1×1 square; the module at (0,0) draws "M4
            // 4h1v1h-1z".
            out += "M" + std::to_string(x + kQrQuietZone) + " " + std::to_string(y + kQrQuietZone) +
                   "h1v1h-1z";
        }
    }
    out += "\"/></svg>";
    return out;
}

std::string renderQrCode(std::string_view text) {
    const auto code = encode(text);
    if (!code) return {};
    const int width = code->width;
    const int full = width + 2 * kQrQuietZone;
    auto dark = [&](int x, int y) {
        x -= kQrQuietZone;
        y -= kQrQuietZone;
        // Coordinates in the quiet zone are never dark, so they print as lit.
        if (x < 0 || y < 0 || x >= width || y >= width) return false;
        return (code->data[y * width + x] & 1) != 0;
    };
    std::string out;
    // Two module rows share one text line: with full 29 there are 15 lines, and the last one has
    // no bottom row, so its bottom counts as dark.
    for (int y = 0; y < full; y += 2) {
        for (int x = 0; x < full; ++x) {
            // Light modules are lit: on the usual dark terminal background the code then
            // reads dark-on-light, the way a camera expects it.
            const bool top = !dark(x, y);
            const bool bottom = y + 1 < full && !dark(x, y + 1);
            // Full block when both halves are light, upper or lower half block when one is, a
            // space when both are dark.
            if (top && bottom) {
                out += "\u2588";
            } else if (top) {
                out += "\u2580";
            } else if (bottom) {
                out += "\u2584";
            } else {
                out += ' ';
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace quillaby::tunnel
