#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "radio/r820t.h"
#include "recording_bridge.h"

namespace quillaby::radio::test {
namespace {

class TestableTuner : public R820tTuner {
  public:
    using R820tTuner::_setMux;
    using R820tTuner::_setPll;
    using R820tTuner::_writeRegMask;
    using R820tTuner::R820tTuner;
};

class TunerTest : public ::testing::Test {
  protected:
    // A tuner after init, its init traffic already taken.
    TunerTest() : bridge(io), tuner(bridge) {
        tuner.init();
        initCalls = std::exchange(bridge.calls, {});
    }
    std::vector<Call> take() { return std::exchange(bridge.calls, {}); }

    boost::asio::io_context io;
    RecordingBridge bridge;
    TestableTuner tuner;
    std::vector<Call> initCalls;
};

TEST_F(TunerTest, InitWakesTheTunerThenLoadsTheRegistersInFourChunks) {
    EXPECT_EQ(initCalls, (std::vector<Call>{
                             tunerWrite({0x00}),
                             tunerRead(5),
                             tunerWrite({0x05, 0x83, 0x32, 0x75, 0xC0, 0x40, 0xD6, 0x6C}),
                             tunerWrite({0x0C, 0xF5, 0x63, 0x75, 0x68, 0x6C, 0x83, 0x80}),
                             tunerWrite({0x13, 0x00, 0x0F, 0x00, 0xC0, 0x30, 0x48, 0xCC}),
                             tunerWrite({0x1A, 0x60, 0x00, 0x54, 0xAE, 0x4A, 0xC0, 0x00}),
                         }));
}

TEST(TunerInit, AFailingStatusReadLoadsNoRegister) {
    boost::asio::io_context io;
    RecordingBridge bridge(io);
    bridge.failingTransfer = 1;
    R820tTuner tuner(bridge);
    EXPECT_THROW(tuner.init(), UsbError);
    EXPECT_EQ(bridge.calls, (std::vector<Call>{tunerWrite({0x00}), tunerRead(5)}));
}

// Each step changes only the masked bits and takes the rest from the last value written,
// including values written by earlier masked writes.
TEST_F(TunerTest, MaskedWritesMergeWithTheShadow) {
    struct Step {
        std::uint8_t reg, value, mask, sent;
    };
    const Step steps[] = {
        {0x05, 0x00, 0x10, 0x83},  // bit 4 already clear
        {0x07, 0x10, 0x10, 0x75},  // bit 4 already set
        {0x0A, 0x01, 0x0F, 0xD1},  // 0xD6 -> low nibble replaced
        {0x0A, 0x20, 0xF0, 0x21},  // high nibble of the new 0xD1 replaced
        {0x12, 0x60, 0xE0, 0x60},  // 0x80 -> top three bits replaced
        {0x20, 0xFF, 0x00, 0x00},  // empty mask: the shadow unchanged, still sent
        {0x24, 0xAB, 0xFF, 0xAB},  // last shadowed register, zero until now
    };
    for (const auto& s : steps) {
        tuner._writeRegMask(s.reg, s.value, s.mask);
        EXPECT_EQ(take(), std::vector<Call>{tunerWrite({s.reg, s.sent})})
            << "register " << int(s.reg);
    }
}

TEST_F(TunerTest, MuxRowFollowsTheFrequency) {
    struct Case {
        std::uint32_t hz;
        std::uint8_t reg17, reg1a, reg1b, reg10;  // as sent, merged with the init values
    };
    const Case cases[] = {
        {0, 0x38, 0x22, 0xDF, 0x6E},            // row 0
        {49'999'999, 0x38, 0x22, 0xDF, 0x6E},   // row 0
        {50'000'000, 0x38, 0x22, 0xBE, 0x6E},   // row 1
        {74'999'999, 0x38, 0x22, 0x58, 0x6E},   // row 5
        {75'000'000, 0x30, 0x22, 0x44, 0x6E},   // row 6
        {279'999'999, 0x30, 0x22, 0x11, 0x6E},  // row 15
        {280'000'000, 0x30, 0x22, 0x00, 0x6C},  // row 16
        {310'000'000, 0x30, 0x61, 0x00, 0x6C},  // row 17
        {588'000'000, 0x30, 0x60, 0x00, 0x6C},  // row 19
        {916'170'000, 0x30, 0x60, 0x00, 0x6C},  // row 20
        {1'000'000'000, 0x30, 0x60, 0x00, 0x6C},
    };
    for (const auto& c : cases) {
        TestableTuner fresh(bridge);
        fresh.init();
        take();
        fresh._setMux(c.hz);
        EXPECT_EQ(take(),
                  (std::vector<Call>{tunerWrite({0x17, c.reg17}), tunerWrite({0x1A, c.reg1a}),
                                     tunerWrite({0x1B, c.reg1b}), tunerWrite({0x10, c.reg10})}))
            << c.hz << " Hz";
    }
}

TEST_F(TunerTest, PllProgramsDividerFractionAndChecksLock) {
    using Bytes = std::vector<std::uint8_t>;
    const Bytes locked = {0x00, 0x00, 0x40};
    const Bytes unlocked = {0xFF, 0xFF, 0xBF};
    struct Case {
        const char* name;
        std::uint32_t hz;
        std::vector<Bytes> lockReplies;
        std::vector<Call> expected;
    };
    // 916.17 MHz: divider 0, VCO 1,832,340,000 Hz, nint 31, sdm 0xCFBC.
    const std::vector<Call> example = {
        tunerWrite({0x12, 0x80}), tunerWrite({0x10, 0x0C}), tunerWrite({0x14, 0x84}),
        tunerWrite({0x12, 0x80}), tunerWrite({0x15, 0xBC}), tunerWrite({0x16, 0xCF}),
    };
    auto with = [](std::vector<Call> head, std::vector<Call> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<Call> look = {tunerWrite({0x00}), tunerRead(3)};
    const Case cases[] = {
        {"worked example, locked at once", 916'170'000, {locked}, with(example, look)},
        {"locked at the second look",
         916'170'000,
         {unlocked, locked},
         with(with(example, look), with({tunerWrite({0x12, 0x60})}, look))},
        {"never locked: two looks, no error",
         916'170'000,
         {unlocked, unlocked},
         with(with(example, look), with({tunerWrite({0x12, 0x60})}, look))},
        {"short status counts as unlocked",
         916'170'000,
         {Bytes{0x40, 0x40}, locked},
         with(with(example, look), with({tunerWrite({0x12, 0x60})}, look))},
        // Divider 4: VCO 3,200,000,000 Hz, nint 55 (ni 10, si 2), sdm 0x8E39.
        {"100 MHz",
         100'000'000,
         {locked},
         with({tunerWrite({0x12, 0x80}), tunerWrite({0x10, 0x8C}), tunerWrite({0x14, 0x8A}),
               tunerWrite({0x12, 0x80}), tunerWrite({0x15, 0x39}), tunerWrite({0x16, 0x8E})},
              look)},
        // VCO an exact multiple of the comparison step: no fraction, bit 3 of 0x12 set.
        {"integer-only",
         921'600'000,
         {locked},
         with({tunerWrite({0x12, 0x80}), tunerWrite({0x10, 0x0C}), tunerWrite({0x14, 0xC4}),
               tunerWrite({0x12, 0x88}), tunerWrite({0x15, 0x00}), tunerWrite({0x16, 0x00})},
              look)},
        // Below every VCO range: the search ends at divider 5 (VCO = f x 64).
        {"divider capped at 5",
         20'000'000,
         {locked},
         with({tunerWrite({0x12, 0x80}), tunerWrite({0x10, 0xAC}), tunerWrite({0x14, 0x42}),
               tunerWrite({0x12, 0x80}), tunerWrite({0x15, 0xE4}), tunerWrite({0x16, 0x38})},
              look)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestableTuner fresh(bridge);
        fresh.init();
        take();
        bridge.readReplies.assign(c.lockReplies.begin(), c.lockReplies.end());
        fresh._setPll(c.hz);
        EXPECT_EQ(take(), c.expected);
    }
}

}  // namespace
}  // namespace quillaby::radio::test
