// Whole signals with all five messages: the byte-oriented ones beside SCM and R900, back to
// back and across decoder-block edges, in noise; and SCM and R900 read exactly as before
// once the longer packets are registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <tuple>

#include "decoder/parsers/idm.h"
#include "decoder/parsers/scm_plus.h"
#include "signal_support.h"

namespace quillaby::decoder::testing {
namespace {

using iqgen::Packet;
using iqgen::Protocol;

// The decoder of the server: every parser, the given meters read as NetIDM.
RtlDecoder& allocateAll(RtlDecoder& decoder, std::set<std::int64_t> netIdm) {
    decoder.registerParser(std::make_unique<R900Parser>());
    decoder.registerParser(std::make_unique<ScmParser>());
    decoder.registerParser(std::make_unique<ScmPlusParser>());
    decoder.registerParser(std::make_unique<IdmParser>(std::move(netIdm)));
    decoder.allocate();
    return decoder;
}

bool sameFullReading(const MeterMessage& m, const Packet& p) {
    return sameReading(m, p) &&
           m.generation ==
               (p.protocol == Protocol::NetIdm ? std::optional(p.generation) : std::nullopt);
}

// Ids and consumptions on both sides of 2^31 for the 32-bit messages.
Packet packetOf(Protocol protocol, int i) {
    const std::int64_t big = 0x7FFFFFF0LL + 0x1000001LL * i;
    switch (protocol) {
        case Protocol::Scm:
            return {protocol, 40'000'000 + i, i % 16, 100'000 + i};
        case Protocol::R900:
            return {protocol, 1'234'567'000 + i, (i * 37) % 256, 900'000 + i};
        case Protocol::ScmPlus:
            return {protocol, big, 0x07, big ^ 0x55};
        case Protocol::Idm:
            return {protocol, big + 1, 0x12, 3'000'000'000LL + i};
        case Protocol::NetIdm: {
            Packet p{protocol, big + 2, 0x08, 4'000'000'000LL + i};
            p.generation = 0xF00000 + i;
            return p;
        }
    }
    return {};
}

std::vector<Packet> allFive(int rounds) {
    std::vector<Packet> packets;
    for (int i = 0; i < rounds; ++i) {
        for (Protocol p :
             {Protocol::Idm, Protocol::Scm, Protocol::ScmPlus, Protocol::NetIdm, Protocol::R900}) {
            packets.push_back(packetOf(p, i));
        }
    }
    return packets;
}

std::set<std::int64_t> netIdmIds(const std::vector<Packet>& packets) {
    std::set<std::int64_t> ids;
    for (const Packet& p : packets) {
        if (p.protocol == Protocol::NetIdm) ids.insert(p.ertId);
    }
    return ids;
}

// Every packet is read, with all its fields, in one block or in two neighbouring blocks when
// its matching positions reach over a search window's edge; nothing else is read.
void expectEveryPacketExactly(const iqgen::Signal& signal, const std::vector<Found>& found) {
    for (const iqgen::ManifestEntry& e : signal.manifest) {
        std::vector<std::int64_t> blocks;
        for (const Found& f : found) {
            if (sameFullReading(f.message, e.packet)) blocks.push_back(f.block);
        }
        const std::string what = std::string(iqgen::protocolName(e.packet.protocol)) + " " +
                                 std::to_string(e.packet.ertId) + " at sample " +
                                 std::to_string(e.startSample);
        ASSERT_FALSE(blocks.empty()) << what;
        EXPECT_LE(blocks.size(), 2u) << what;
        if (blocks.size() == 2) {
            EXPECT_EQ(blocks[1], blocks[0] + 1) << what;
        }
    }
    for (const Found& f : found) {
        EXPECT_TRUE(
            std::any_of(signal.manifest.begin(), signal.manifest.end(),
                        [&](const auto& e) { return sameFullReading(f.message, e.packet); }))
            << std::string(meter::protocolName(f.message.protocol)) << " " << f.message.ertId << " "
            << f.message.consumption;
    }
}

iqgen::SynthOptions options(double snr, double carrier, double ppm, std::int64_t gapMin,
                            std::int64_t gapMax, std::uint64_t seed) {
    iqgen::SynthOptions o;
    o.snrDb = snr;
    o.carrierOffsetHz = carrier;
    o.dcOffsetI = 1.5;
    o.dcOffsetQ = -2.0;
    o.clockPpm = ppm;
    o.gapMinSamples = gapMin;
    o.gapMaxSamples = gapMax;
    // The last packet is searched a whole IDM frame after it starts.
    o.tailSamples = 736 * 144 + 2 * 8192;
    o.seed = seed;
    return o;
}

struct MixCase {
    const char* name;
    iqgen::SynthOptions options;
};
void PrintTo(const MixCase& c, std::ostream* os) {
    *os << c.name;
}

class AllFiveTest : public ::testing::TestWithParam<MixCase> {};

// Twenty-five packets over about 1.3 s of air: dozens of block edges fall inside packets.
TEST_P(AllFiveTest, EveryPacketIsReadExactly) {
    const std::vector<Packet> packets = allFive(5);
    const iqgen::Signal signal = iqgen::synthesise(packets, GetParam().options);
    RtlDecoder decoder;
    allocateAll(decoder, netIdmIds(packets));
    expectEveryPacketExactly(signal, decodeAll(decoder, signal.samples));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, AllFiveTest,
    ::testing::Values(MixCase{"noiseless_back_to_back",
                              options(std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 1)},
                      MixCase{"impaired_back_to_back", options(15, 25e3, 60, 0, 0, 2)},
                      MixCase{"impaired_with_gaps", options(12, -30e3, -70, 0, 9000, 3)}),
    [](const auto& p) { return std::string(p.param.name); });

struct PlacementCase {
    const char* name;
    std::int64_t offset;  // where in its block's search window the packet starts
    bool central;
};
void PrintTo(const PlacementCase& c, std::ostream* os) {
    *os << c.name;
}

class IdmPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

// An IDM frame spans thirteen decoder blocks; it is read from the block whose search window
// holds its start, wherever in that window it starts.
TEST_P(IdmPlacementTest, AFrameAcrossManyBlocksIsReadWhole) {
    const PlacementCase& c = GetParam();
    constexpr std::int64_t kLatency = 736 * 144 + 144;  // from a window's start to its search
    iqgen::SynthOptions o = options(20, 8e3, 25, 0, 0, 17);
    o.leadSamples = 20 * 8192 - kLatency + c.offset;
    const Packet packet = packetOf(Protocol::Idm, 3);
    const iqgen::Signal signal = iqgen::synthesise({packet}, o);
    ASSERT_GT(signal.manifest[0].endSample - signal.manifest[0].startSample, 12 * 8192);
    RtlDecoder decoder;
    const std::vector<Found> found = decodeAll(allocateAll(decoder, {}), signal.samples);
    expectEveryPacketExactly(signal, found);
    for (const Found& f : found) EXPECT_LE(std::abs(f.block - 20), 1) << f.block;
    if (c.central) {
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].block, 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets, IdmPlacementTest,
                         ::testing::Values(PlacementCase{"first", 0, false},
                                           PlacementCase{"middle", 4000, true},
                                           PlacementCase{"last_symbol", 8100, false},
                                           PlacementCase{"last", 8191, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// The longer packets grow the decoder's history and delay every search, but SCM and R900
// must be decided exactly as by the decoder with only their two parsers. A marginal signal
// makes many near-misses, where any change of a decision would show.
TEST(ByteMessagesBesideOlderOnes, ScmAndR900ReadingsAreUnchanged) {
    std::vector<Packet> packets;
    for (int i = 0; i < 40; ++i) {
        packets.push_back(packetOf(i % 2 ? Protocol::Scm : Protocol::R900, i));
        if (i % 8 == 0) packets.push_back(packetOf(Protocol::ScmPlus, i));
    }
    const iqgen::Signal signal = iqgen::synthesise(packets, options(4, 12e3, 25, 1000, 8000, 9));

    using Key = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>;
    auto olderReadings = [](const std::vector<Found>& found) {
        std::set<Key> keys;
        for (const Found& f : found) {
            if (std::string(meter::protocolName(f.message.protocol)) == "SCM" ||
                std::string(meter::protocolName(f.message.protocol)) == "R900") {
                keys.emplace(std::string(meter::protocolName(f.message.protocol)), f.message.ertId,
                             f.message.ertType, f.message.consumption);
            }
        }
        return keys;
    };
    RtlDecoder all;
    const std::set<Key> withAll = olderReadings(decodeAll(allocateAll(all, {}), signal.samples));
    const std::set<Key> withTwo = olderReadings(decodeAll(signal.samples));
    EXPECT_EQ(withAll, withTwo);
    // Marginal, not hopeless: the comparison covers readings.
    EXPECT_GT(withTwo.size(), 10u);
}

TEST(ByteMessagesInNoise, LongPureNoiseGivesNoReading) {
    iqgen::SynthOptions o = options(3, 0, 0, 0, 0, 32);
    o.leadSamples = 2 * iqgen::kSampleRate;
    o.tailSamples = 0;
    const iqgen::Signal signal = iqgen::synthesise({}, o);
    RtlDecoder decoder;
    const std::vector<Found> found = decodeAll(allocateAll(decoder, {}), signal.samples);
    EXPECT_TRUE(found.empty()) << found.size() << " readings, first "
                               << std::string(meter::protocolName(found[0].message.protocol));
}

// The stream ends a few samples after a packet, in the middle of a decoder block: the packet
// is still in the decoder's history, and only finish() searches it. Every protocol, with the
// end falling at several distances behind the packet, including right behind its last chip.
TEST(EndOfStreamTest, APacketThatEndedBeforeTheLastSampleIsReadOnce) {
    const Protocol protocols[] = {Protocol::Scm, Protocol::R900, Protocol::ScmPlus, Protocol::Idm,
                                  Protocol::NetIdm};
    // Short enough that even an IDM frame is not searched before the end.
    const std::int64_t tails[] = {0, 1, 500, 2000};
    int seed = 60;
    for (const Protocol protocol : protocols) {
        for (const std::int64_t tail : tails) {
            const Packet packet = packetOf(protocol, seed);
            iqgen::SynthOptions o = options(20, 10e3, 20, 0, 0, static_cast<std::uint64_t>(seed++));
            o.leadSamples = 1000;
            o.tailSamples = tail;
            o.wholeBlockSamples = 0;
            const iqgen::Signal signal = iqgen::synthesise({packet}, o);
            ASSERT_EQ(signal.manifest.size(), 1u);
            ASSERT_EQ(signal.manifest[0].endSample + tail,
                      static_cast<std::int64_t>(signal.samples.size() / 2));

            RtlDecoder decoder;
            const std::set<std::int64_t> netIdm =
                protocol == Protocol::NetIdm ? std::set{packet.ertId} : std::set<std::int64_t>{};
            allocateAll(decoder, netIdm);
            const auto step = static_cast<std::size_t>(decoder.blockBytes());
            const std::span<const std::uint8_t> samples(signal.samples);
            const std::size_t whole = samples.size() / step * step;
            const std::vector<Found> before = decodeAll(decoder, samples.first(whole));
            EXPECT_TRUE(before.empty()) << "read before the end: the case tests nothing; "
                                        << iqgen::protocolName(protocol) << " tail " << tail;

            const std::vector<MeterMessage> after = decoder.finish(samples.subspan(whole));
            ASSERT_EQ(after.size(), 1u) << iqgen::protocolName(protocol) << " tail " << tail;
            EXPECT_TRUE(sameFullReading(after[0], packet))
                << iqgen::protocolName(protocol) << " tail " << tail;
        }
    }
}

// After finish() the decoder still decodes: the end reads as silence, and a stream that
// starts again behind it is read like any other.
TEST(EndOfStreamTest, TheDecoderGoesOnAfterFinish) {
    const Packet first = packetOf(Protocol::Scm, 1);
    const Packet second = packetOf(Protocol::R900, 2);
    iqgen::SynthOptions o = options(20, 0, 0, 0, 0, 5);
    o.tailSamples = 100;
    o.wholeBlockSamples = 0;
    const iqgen::Signal a = iqgen::synthesise({first}, o);
    o.seed = 6;
    o.tailSamples = 736 * 144 + 2 * 8192;
    o.wholeBlockSamples = 8192;
    const iqgen::Signal b = iqgen::synthesise({second}, o);

    RtlDecoder decoder;
    allocateAll(decoder, {});
    const auto step = static_cast<std::size_t>(decoder.blockBytes());
    const std::size_t whole = a.samples.size() / step * step;
    std::vector<Found> found = decodeAll(decoder, std::span(a.samples).first(whole));
    std::vector<MeterMessage> messages = decoder.finish(std::span(a.samples).subspan(whole));
    for (const Found& f : found) messages.push_back(f.message);
    for (const Found& f : decodeAll(decoder, b.samples)) messages.push_back(f.message);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(sameFullReading(messages[0], first));
    EXPECT_TRUE(sameFullReading(messages[1], second));
}

}  // namespace
}  // namespace quillaby::decoder::testing
