// Collapsing error lines that repeat: what is written, when, and with which count.
#include "util/repeated_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillaby::util {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatedLines::Clock;

struct Console {
    std::vector<std::string> writes;
    RepeatedLines lines{[this](std::string_view text) { writes.emplace_back(text); }};
};

TEST(RepeatedLinesTest, RepeatsWithinTheWindowBecomeOneCountedLine) {
    Console c;
    const Clock::time_point t0{};
    c.lines.report("API error: invalid number", "    exception of type ApiError", t0);
    for (int i = 1; i <= 41; ++i)
        c.lines.report("API error: invalid number", "trace", t0 + i * 200ms);
    c.lines.report("API error: other", "", t0 + 1s);
    c.lines.flushDue(t0 + 9999ms);
    ASSERT_EQ(c.writes, (std::vector<std::string>{
                            "API error: invalid number\n    exception of type ApiError\n",
                            "API error: other\n"}));

    // The window of the first line has passed: its count comes out, the unrepeated line's
    // window closes without a word.
    c.lines.flushDue(t0 + 11s);
    ASSERT_EQ(c.writes.size(), 3u);
    EXPECT_EQ(c.writes[2], "API error: invalid number (repeated 41 times)\n");

    // After the window the line is news again and is written in full.
    c.lines.report("API error: invalid number", "trace", t0 + 12s);
    c.lines.report("API error: invalid number", "trace", t0 + 13s);
    ASSERT_EQ(c.writes.size(), 4u);
    EXPECT_EQ(c.writes[3], "API error: invalid number\ntrace\n");
    c.lines.flushAll();
    ASSERT_EQ(c.writes.size(), 5u);
    EXPECT_EQ(c.writes[4], "API error: invalid number (repeated 1 times)\n");
    c.lines.flushAll();
    EXPECT_EQ(c.writes.size(), 5u);
}

TEST(RepeatedLinesTest, AReportAfterTheWindowWritesTheCountFirst) {
    Console c;
    const Clock::time_point t0{};
    c.lines.report("Decoder error: x", "", t0);
    c.lines.report("Decoder error: x", "", t0 + 1s);
    c.lines.report("Decoder error: x", "", t0 + 10s);
    EXPECT_EQ(c.writes, (std::vector<std::string>{"Decoder error: x\n",
                                                  "Decoder error: x (repeated 1 times)\n",
                                                  "Decoder error: x\n"}));
}

TEST(RepeatedLinesTest, EverDifferentLinesAreAllWrittenWithoutGrowingTheTable) {
    Console c;
    const Clock::time_point t0{};
    const std::size_t n = RepeatedLines::kMaxTracked + 10;
    for (std::size_t i = 0; i < n; ++i) c.lines.report("error " + std::to_string(i), "", t0);
    EXPECT_EQ(c.writes.size(), n);
    // Untracked lines are not counted, so a repeat of one is written again; tracked ones are not.
    c.lines.report("error " + std::to_string(n - 1), "", t0);
    c.lines.report("error 0", "", t0);
    EXPECT_EQ(c.writes.size(), n + 1);
}

}  // namespace
}  // namespace quillaby::util
