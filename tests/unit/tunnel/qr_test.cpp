// The terminal QR code: reading the half blocks back must give libqrencode's modules.
#include <qrencode.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/qr.h"

namespace quillaby::tunnel {
namespace {

// Splits UTF-8 text into lines of glyphs (each glyph one code point).
std::vector<std::vector<std::string>> glyphs(const std::string& text) {
    // Starts with one row, so text without a newline still gives a row.
    std::vector<std::vector<std::string>> rows(1);
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\n') {
            rows.emplace_back();
            ++i;
            continue;
        }
        const auto lead = static_cast<unsigned char>(text[i]);
        // The UTF-8 lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two,
        // below 0xF0 three, otherwise four; the block glyphs take three.
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        rows.back().push_back(text.substr(i, n));
        i += n;
    }
    // A trailing newline leaves an empty last row, which is dropped so the row count matches the
    // rendered lines.
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

TEST(QrCode, HalfBlocksReadBackAsTheEncodedModules) {
    const std::string url = "http://tunnel.example.org:13005";
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString(url.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    ASSERT_TRUE(code);
    // Module count across, including the quiet zone on both sides.
    const int full = code->width + 2 * kQrQuietZone;
    auto light = [&](int x, int y) {
        x -= kQrQuietZone;
        y -= kQrQuietZone;
        if (x < 0 || y < 0 || x >= code->width || y >= code->width) return true;
        // In libqrencode's data a set lowest bit is a dark module, and the quiet zone is light;
        // the checks below expect light modules drawn as block.
        return (code->data[y * code->width + x] & 1) == 0;
    };

    const auto rows = glyphs(renderQrCode(url));
    // Each text line holds two module rows, rounded up.
    ASSERT_EQ(static_cast<int>(rows.size()), (full + 1) / 2);
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        ASSERT_EQ(static_cast<int>(rows[row].size()), full) << "row " << row;
        for (int x = 0; x < full; ++x) {
            const std::string& g = rows[row][x];
            const bool top = g == "\u2588" || g == "\u2580";
            const bool bottom = g == "\u2588" || g == "\u2584";
            ASSERT_TRUE(top || bottom || g == " ") << "unexpected glyph " << g;
            EXPECT_EQ(top, light(x, 2 * row)) << x << "," << 2 * row;
            // QR widths are odd, so full is odd and the last text line has only a top module row;
            // its bottom half is not checked.
            if (2 * row + 1 < full) {
                EXPECT_EQ(bottom, light(x, 2 * row + 1)) << x << "," << 2 * row + 1;
            }
        }
    }
}

}  // namespace
}  // namespace quillaby::tunnel
