// The one filter that remote text passes before the console.
#include <string>

#include <gtest/gtest.h>

#include "util/remote_text.h"

namespace quillaby::util {
namespace {

TEST(Printable, ReplacesWhatATerminalWouldObey) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // A forged reading line and a screen clear, as a geolocation "city".
        {"X\n[2026-01-01 00:00:00] SCM ERT=66666666 consumption=1\x1b[2J",
         "X?[2026-01-01 00:00:00] SCM ERT=66666666 consumption=1?[2J"},
        {"a\rb\tc\x7f" + std::string(1, '\0') + "d", "a?b?c??d"},
        {"\xc2\x9b"
         "31m",
         "?31m"},  // C1 CSI, encoded
        {"\x9b"
         "31m",
         "?31m"},                               // a lone C1 byte, not UTF-8
        {"line\xe2\x80\xa8next", "line?next"},  // U+2028
        {"\xc0\xaf\xed\xa0\x80", "?????"},      // overlong and surrogate sequences
        {"caf\xc3\xa9 \xe2\x80\x94 S\xc3\xa3o Paulo \xf0\x9f\x8c\xa7",
         "caf\xc3\xa9 \xe2\x80\x94 S\xc3\xa3o Paulo \xf0\x9f\x8c\xa7"},
        {"\xe2\x80", "??"},  // cut short
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillaby::util
