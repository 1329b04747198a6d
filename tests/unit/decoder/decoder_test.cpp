// The decoder core on its own: sizes, magnitudes, decisions, the search and the parser
// registry, with silent blocks and a recording parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/parsers/r900.h"
#include "decoder/parsers/scm.h"

namespace quillaby::decoder {
namespace {

using Block = std::vector<std::uint8_t>;

// Records every call so tests can see what the decoder hands to its parsers.
class RecordingParser final : public MeterParser {
  public:
    struct Log {
        std::vector<std::string> calls;  // parser names in call order
        std::vector<std::vector<DecoderData>> slices;
    };
    RecordingParser(std::string name, std::string preamble, std::int64_t packetSymbols, Log& log)
        : _name(std::move(name)), _log(log) {
        _cfg = {std::move(preamble), 32768, 72, 0, packetSymbols, 0};
        _cfg.preambleSymbolCount = static_cast<std::int64_t>(_cfg.preamble.size());
    }
    const PacketConfig& cfg() const override { return _cfg; }
    void setDecoder(RtlDecoder& decoder) override { decoderSet = &decoder; }
    void onAllocated() override { _log.calls.push_back(_name + ".allocated"); }
    std::vector<MeterMessage> parse(const std::vector<DecoderData>& slices) override {
        _log.calls.push_back(_name);
        _log.slices.push_back(slices);
        // The meter id tells which parser made the message.
        return {MeterMessage{meter::Protocol::scm, _name.at(0), 2, 3, {}}};
    }
    RtlDecoder* decoderSet = nullptr;

  private:
    std::string _name;
    PacketConfig _cfg;
    Log& _log;
};

struct SizesCase {
    const char* name;
    bool r900;
    bool scm;
    std::int64_t preambleSymbolCount, packetSymbolCount, preambleSamples, packetSamples,
        blockSamples, blockBytes, bufferSamples;
};
void PrintTo(const SizesCase& c, std::ostream* os) {
    *os << c.name;
}

class DecoderSizesTest : public ::testing::TestWithParam<SizesCase> {};

TEST_P(DecoderSizesTest, AllocateDerivesTheSizesFromTheParsers) {
    const SizesCase& c = GetParam();
    RtlDecoder d;
    if (c.r900) d.registerParser(std::make_unique<R900Parser>());
    if (c.scm) d.registerParser(std::make_unique<ScmParser>());
    d.allocate();
    EXPECT_EQ(d.chipRate(), 32768);
    EXPECT_EQ(d.samplesPerChip(), 72);
    EXPECT_EQ(d.samplesPerSymbol(), 144);
    EXPECT_EQ(d.preambleSymbolCount(), c.preambleSymbolCount);
    EXPECT_EQ(d.packetSymbolCount(), c.packetSymbolCount);
    EXPECT_EQ(d.preambleSamples(), c.preambleSamples);
    EXPECT_EQ(d.packetSamples(), c.packetSamples);
    EXPECT_EQ(d.blockSamples(), c.blockSamples);
    EXPECT_EQ(d.blockBytes(), c.blockBytes);
    EXPECT_EQ(d.bufferSamples(), c.bufferSamples);
    EXPECT_EQ(static_cast<std::int64_t>(d.signal().size()), c.blockSamples + 144);
    EXPECT_EQ(static_cast<std::int64_t>(d.quantized().size()), c.bufferSamples);
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, DecoderSizesTest,
    ::testing::Values(SizesCase{"both", true, true, 32, 116, 4608, 16704, 8192, 16384, 24896},
                      SizesCase{"scm", false, true, 21, 96, 3024, 13824, 4096, 8192, 17920},
                      SizesCase{"r900", true, false, 32, 116, 4608, 16704, 8192, 16384, 24896}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DecoderTest, MagnitudeIsTheSquaredDistanceFromTheCentre) {
    RtlDecoder d;
    d.registerParser(std::make_unique<ScmParser>());
    d.allocate();
    struct Case {
        std::uint8_t i, q;
        double magnitude;
    } cases[] = {
        {127, 128, 2 * 1.5378700499807765e-05},
        {128, 128, 2 * 1.5378700499807765e-05},
        {0, 127, 1.0 + 1.5378700499807765e-05},
        {255, 128, 1.0 + 1.5378700499807765e-05},
        {0, 255, 2.0},
        {64, 191, 2 * (63.5 / 127.5) * (63.5 / 127.5)},
    };
    Block block(static_cast<std::size_t>(d.blockBytes()));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        block[2 * k] = cases[k].i;
        block[2 * k + 1] = cases[k].q;
    }
    d.decode(block);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const double m = d.signal()[144 + k] / double(RtlDecoder::kMagnitudeScale);
        EXPECT_DOUBLE_EQ(m, cases[k].magnitude) << int(cases[k].i) << "," << int(cases[k].q);
    }
}

// Silence has the same magnitude everywhere, so each of its symbol windows is an exact tie and
// decides 1. Before the first block both histories are zeros: the windows that still reach
// into the zero magnitudes see an empty first chip and decide 0, except the very first, whose
// two chips are both empty.
std::uint8_t firstSilentBlockDecision(std::int64_t j) {
    return j == 0 || j >= 144 ? 1 : 0;
}

TEST(DecoderTest, SilenceDecidesOnesByTheTieRuleBehindZeroHistory) {
    RtlDecoder d;
    d.registerParser(std::make_unique<R900Parser>());
    d.registerParser(std::make_unique<ScmParser>());
    d.allocate();
    Block silence(static_cast<std::size_t>(d.blockBytes()));
    for (std::size_t k = 0; k < silence.size(); ++k) silence[k] = k % 3 ? 127 : 128;
    const std::int64_t P = d.packetSamples();
    const std::int64_t B = d.blockSamples();

    EXPECT_TRUE(d.decode(silence).empty());
    for (std::int64_t p = 0; p < d.bufferSamples(); ++p) {
        const std::uint8_t want = p < P ? 0 : firstSilentBlockDecision(p - P);
        ASSERT_EQ(d.quantized()[static_cast<std::size_t>(p)], want) << "position " << p;
    }
    // The second block moves the first one's decisions down into the history.
    EXPECT_TRUE(d.decode(silence).empty());
    for (std::int64_t p = 0; p < d.bufferSamples(); ++p) {
        const std::uint8_t want = p < P - B ? 0 : p < P ? firstSilentBlockDecision(p - (P - B)) : 1;
        ASSERT_EQ(d.quantized()[static_cast<std::size_t>(p)], want) << "position " << p;
    }
}

TEST(DecoderTest, EveryParserIsCalledEveryBlockInPreambleThenRegistrationOrder) {
    RecordingParser::Log log;
    RtlDecoder d;
    auto first = std::make_unique<RecordingParser>("a", "0", 116, log);
    RecordingParser* a = first.get();
    d.registerParser(std::move(first));
    d.registerParser(std::make_unique<RecordingParser>("b", "01", 96, log));
    d.registerParser(std::make_unique<RecordingParser>("c", "0", 20, log));
    EXPECT_EQ(a->decoderSet, &d);
    d.allocate();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a.allocated", "b.allocated", "c.allocated"}));
    EXPECT_EQ(d.packetSymbolCount(), 116);
    EXPECT_EQ(d.preambleSymbolCount(), 2);

    log = {};
    Block silence(static_cast<std::size_t>(d.blockBytes()), 128);
    const auto messages = d.decode(silence);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a", "c", "b"}));
    std::vector<std::string> order;
    for (const MeterMessage& m : messages)
        order.push_back(std::string(1, static_cast<char>(m.ertId)));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));

    // The history is still all zeros: every position of the search window matches "0" and
    // none matches "01"; each slice reads zeros as far as the history reaches.
    ASSERT_EQ(log.slices[0].size(), static_cast<std::size_t>(d.blockSamples()));
    EXPECT_EQ(log.slices[0], log.slices[1]);
    EXPECT_TRUE(log.slices[2].empty());
    for (std::size_t h = 0; h < log.slices[0].size(); ++h) {
        const DecoderData& s = log.slices[0][h];
        ASSERT_EQ(s.index, static_cast<std::int64_t>(h));
        ASSERT_EQ(s.bits.size(), 116u);
        ASSERT_EQ(s.bytes.size(), 15u);
        // Symbol k is read at h + 144k: zeros in the history, this block's decisions above.
        std::string expected;
        for (std::int64_t k = 0; k < 116; ++k) {
            const std::int64_t p = static_cast<std::int64_t>(h) + 144 * k;
            expected.push_back(
                p >= d.packetSamples() && firstSilentBlockDecision(p - d.packetSamples()) ? '1'
                                                                                          : '0');
        }
        ASSERT_EQ(s.bits, expected) << "slice " << h;
        std::vector<std::uint8_t> bytes(15, 0);
        for (std::size_t k = 0; k < 116; ++k) {
            bytes[k / 8] = static_cast<std::uint8_t>((bytes[k / 8] << 1) | (expected[k] == '1'));
        }
        ASSERT_EQ(s.bytes, bytes) << "slice " << h;
    }

    // Once the silence has filled the history the decisions are all 1: "01" still fails and
    // "0" finds nothing either.
    log = {};
    const std::int64_t fill = d.packetSamples() / d.blockSamples() + 2;
    for (std::int64_t i = 0; i < fill; ++i) d.decode(silence);
    EXPECT_TRUE(log.slices.back().empty());
    EXPECT_TRUE(log.slices[log.slices.size() - 2].empty());
}

TEST(DecoderTest, MisuseIsRefused) {
    RtlDecoder d;
    EXPECT_THROW(d.allocate(), std::logic_error);
    d.registerParser(std::make_unique<ScmParser>());
    EXPECT_THROW(d.decode(Block(8192)), std::logic_error);
    d.allocate();
    EXPECT_THROW(d.registerParser(std::make_unique<R900Parser>()), std::logic_error);
    EXPECT_THROW(d.decode(Block(8191)), std::invalid_argument);
    EXPECT_THROW(d.decode(Block(16384)), std::invalid_argument);
    EXPECT_NO_THROW(d.decode(Block(8192)));
}

}  // namespace
}  // namespace quillaby::decoder
