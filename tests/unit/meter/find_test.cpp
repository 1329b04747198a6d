// Finding the household's meter by the number on its display, and the figures of how
// strongly each meter is heard.
#include "meter/find.h"

#include <gtest/gtest.h>

#include "meter/signal.h"

namespace quillaby::meter {
namespace {

TEST(DisplayTest, ParsesDigitsAsShown) {
    struct Case {
        const char* text;
        bool valid;
        double value;
        int decimals;
        int integerDigits;
    };
    const Case cases[] = {
        {"12345.6", true, 12345.6, 1, 5},
        {" 012345 ", true, 12345, 0, 6},
        {"12345,67", true, 12345.67, 2, 5},
        {"7.", true, 7, 0, 1},
        {"999999999999", true, 999999999999.0, 0, 12},
        {"", false, 0, 0, 0},
        {"   ", false, 0, 0, 0},
        {"abc", false, 0, 0, 0},
        {"12.3.4", false, 0, 0, 0},
        {"-5", false, 0, 0, 0},
        {"1e5", false, 0, 0, 0},
        {".5", false, 0, 0, 0},
        {"1234567890123", false, 0, 0, 0},
        {"12 345", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto display = parseDisplay(c.text);
        ASSERT_EQ(display.has_value(), c.valid);
        if (!display) continue;
        EXPECT_DOUBLE_EQ(display->value, c.value);
        EXPECT_EQ(display->decimals, c.decimals);
        EXPECT_EQ(display->integerDigits, c.integerDigits);
    }
}

// A household's electric meter among gas, water and R900 meters that read alike: each kind
// scaled to its unit, the use since the last reading allowed for, a display with fewer digits
// than the counter, and the louder of two equally close meters first.
TEST(DisplayTest, RanksTheMetersByHowCloseTheirReadingIsToTheDisplay) {
    const std::vector<MatchInput> meters = {
        // 12,345.678 kWh two hours ago, using 0.5 kWh an hour: about 12,346.678 now.
        {1, MeterKind::electric, 12'345'678, 2.0, 500.0, 20.0f},
        // 12,345.00 CCF, not moving; louder than the electric one.
        {2, MeterKind::gas, 1'234'500, 1.0, 0.0, 25.0f},
        // 12,345 gal half an hour ago, 10 gal an hour: about 12,350 now.
        {3, MeterKind::water, 12'345, 0.5, 10.0, 5.0f},
        // An R900 meter of unknown kind, in raw units.
        {4, MeterKind::unknown, 987'654, 0.1, std::nullopt, std::nullopt},
        // 102,391.200 kWh: a five-digit display shows 02391.2.
        {5, MeterKind::electric, 102'391'200, 0.0, std::nullopt, 10.0f},
    };
    struct Case {
        const char* display;
        std::vector<std::int64_t> order;  // the first few
        double firstDifference;
    };
    const Case cases[] = {
        // Within the electric meter's use since its last reading, and the water meter's:
        // the louder first; the gas meter, which has not moved, 1.5 behind.
        {"12346.5", {1, 3, 2}, 0},
        // Without decimals the electric, gas and water meters all fit: the loudest first.
        {"12345", {2, 1, 3}, 0},
        // Just past the water meter's expected reading.
        {"12350.2", {3, 1, 2}, 0.2},
        {"987654", {4}, 0},
        // A display of five digits, with and without its leading zero.
        {"02391.2", {5}, 0},
        {"2391.2", {5}, 0},
        // The gas meter's reading with its decimals; the electric one is already past it.
        {"12345.00", {2, 3, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        const auto display = parseDisplay(c.display);
        ASSERT_TRUE(display);
        const auto ranked = rankByDisplay(*display, meters, "gal", 10);
        ASSERT_GE(ranked.size(), c.order.size());
        for (std::size_t i = 0; i < c.order.size(); ++i)
            EXPECT_EQ(ranked[i].ertId, c.order[i]) << i;
        EXPECT_NEAR(ranked[0].difference, c.firstDifference, 1e-9);
    }
    // The answer carries each meter's reading in its unit and where it should be now.
    const auto ranked = rankByDisplay(*parseDisplay("12346.5"), meters, "gal", 1);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_NEAR(ranked[0].reading, 12345.678, 1e-9);
    EXPECT_NEAR(ranked[0].expected, 12346.678, 1e-9);
}

TEST(SignalBookTest, LastAndMedianOfTheLastTwenty) {
    SignalBook book;
    EXPECT_FALSE(book.figures(7).has_value());
    book.add(7, 12.5f);
    EXPECT_EQ(book.figures(7)->lastDb, 12.5f);
    EXPECT_EQ(book.figures(7)->medianDb, 12.5f);
    book.add(7, 3.0f);
    book.add(7, 20.0f);
    EXPECT_EQ(book.figures(7)->medianDb, 12.5f);  // the middle of three
    EXPECT_EQ(book.figures(7)->lastDb, 20.0f);
    // 25 packets: the median of the last 20 (6 to 25) lies between 15 and 16.
    for (int i = 1; i <= 25; ++i) book.add(8, static_cast<float>(i));
    const auto figures = book.figures(8);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->lastDb, 25.0f);
    EXPECT_EQ(figures->medianDb, 15.5f);
    EXPECT_EQ(figures->packets, 20u);
}

TEST(SignalBookTest, ForgetsTheMeterHeardLongestAgoBeyondItsBound) {
    SignalBook book(2);
    book.add(1, 10);
    book.add(2, 10);
    book.add(1, 11);  // 2 is now the one heard longest ago
    book.add(3, 10);
    EXPECT_EQ(book.size(), 2u);
    EXPECT_TRUE(book.figures(1).has_value());
    EXPECT_FALSE(book.figures(2).has_value());
    EXPECT_TRUE(book.figures(3).has_value());
}

}  // namespace
}  // namespace quillaby::meter
