// Whole signals: synthesised packets in noise through the decoder, checked against the
// manifest, and against the plain reference rendering of the algorithms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "reference_decoder.h"
#include "signal_support.h"

namespace quillaby::decoder::testing {
namespace {

using iqgen::Packet;
using iqgen::Protocol;

// Alternating protocols with ids, types and consumptions that differ from packet to packet.
std::vector<Packet> mixedPackets(int count, std::int64_t firstId) {
    // Even indices give R900 packets and odd ones SCM; SCM ids are cut to 26 bits and consumptions
    // to 24 bits, and types stay within 8 bits for R900 and 4 for SCM, the widths the reference
    // parsers read.
    std::vector<Packet> packets;
    for (int i = 0; i < count; ++i) {
        const std::int64_t id = firstId + 7919 * i;
        if (i % 2 == 0) {
            packets.push_back({Protocol::R900, id, (i * 37) % 256, (i * 1234567) % (1 << 24)});
        } else {
            packets.push_back({Protocol::Scm, id % (1 << 26), i % 16, (i * 7654321) % (1 << 24)});
        }
    }
    return packets;
}

// Every packet is read exactly once, in the block whose search window holds its start or in
// a neighbour when the matching positions reach over the window's edge; nothing else is
// read; within a block R900 readings come before SCM readings.
void expectEveryPacketOnce(const iqgen::Signal& signal, const std::vector<Found>& found) {
    // Each manifest entry must match exactly one reading by protocol, id, type and consumption,
    // and that reading's block may differ from searchBlock by at most one.
    for (const iqgen::ManifestEntry& e : signal.manifest) {
        std::vector<std::int64_t> blocks;
        for (const Found& f : found) {
            if (sameReading(f.message, e.packet)) blocks.push_back(f.block);
        }
        const std::int64_t c = searchBlock(e.startSample);
        EXPECT_EQ(blocks.size(), 1u) << iqgen::protocolName(e.packet.protocol) << " "
                                     << e.packet.ertId << " at sample " << e.startSample;
        for (std::int64_t b : blocks) {
            EXPECT_LE(std::abs(b - c), 1) << e.packet.ertId << " read in block " << b;
        }
    }
    // The second pass checks the other direction: every reading must be a manifest packet. Among
    // consecutive readings of one block, an SCM reading must not come before an R900 one, which is
    // the registration order of allocateBoth.
    for (std::size_t i = 0; i < found.size(); ++i) {
        const bool known =
            std::any_of(signal.manifest.begin(), signal.manifest.end(),
                        [&](const auto& e) { return sameReading(found[i].message, e.packet); });
        EXPECT_TRUE(known) << std::string(meter::protocolName(found[i].message.protocol)) << " "
                           << found[i].message.ertId;
        if (i > 0 && found[i].block == found[i - 1].block) {
            EXPECT_FALSE(found[i - 1].message.protocol == meter::Protocol::scm &&
                         found[i].message.protocol == meter::Protocol::r900);
        }
    }
}

struct ImpairmentCase {
    const char* name;
    iqgen::SynthOptions options;
};
void PrintTo(const ImpairmentCase& c, std::ostream* os) {
    *os << c.name;
}

// Only the fields set here change; everything else keeps the SynthOptions defaults, such as the
// amplitude that the clipped case raises.
iqgen::SynthOptions impaired(double snr, double carrier, double dcI, double dcQ, double ppm,
                             std::int64_t gapMin, std::int64_t gapMax, std::uint64_t seed) {
    iqgen::SynthOptions o;
    o.snrDb = snr;
    o.carrierOffsetHz = carrier;
    o.dcOffsetI = dcI;
    o.dcOffsetQ = dcQ;
    o.clockPpm = ppm;
    o.gapMinSamples = gapMin;
    o.gapMaxSamples = gapMax;
    o.seed = seed;
    return o;
}

class ComfortableSignalTest : public ::testing::TestWithParam<ImpairmentCase> {};

TEST_P(ComfortableSignalTest, EveryPacketIsReadOnce) {
    // Sixteen alternating packets from id 1000 are decoded with both parsers registered.
    const iqgen::Signal signal = iqgen::synthesise(mixedPackets(16, 1000), GetParam().options);
    expectEveryPacketOnce(signal, decodeAll(signal.samples));
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, ComfortableSignalTest,
    ::
        testing::
            Values(
                ImpairmentCase{"noiseless", impaired(std::numeric_limits<double>::infinity(), 0, 0,
                                                     0, 0, 3000, 9000, 1)},
                ImpairmentCase{"offsets", impaired(20, 25e3, 3.5, -2.5, 60, 3000, 9000, 2)},
                ImpairmentCase{"slow_clock", impaired(18, -40e3, -1, 4, -80, 3000, 9000, 3)},
                ImpairmentCase{"back_to_back", impaired(20, 10e3, 1, 1, 20, 0, 0, 4)},
                ImpairmentCase{
                    "weak_and_clipped",
                    [] {
                        iqgen::SynthOptions o = impaired(20, 5e3, 0, 0, 0, 2000, 5000, 5);
                        o.amplitude = 150;  // clips at the converter
                        return o;
                    }()}),
    [](const auto& p) { return std::string(p.param.name); });

struct PlacementCase {
    const char* name;
    Protocol protocol;
    std::int64_t offset;  // where in its block's search window the packet starts
    // True where the packet sits far from both window edges, so exactly one reading, in block 3,
    // is required.
    bool central;
};
void PrintTo(const PlacementCase& c, std::ostream* os) {
    *os << c.name;
}

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, PacketsAroundTheSearchWindowEdgesAreReadWhole) {
    const PlacementCase& c = GetParam();
    iqgen::SynthOptions o;
    o.snrDb = 25;
    o.seed = 11;
    // Start in block 3's search window at the given offset.
    o.leadSamples = 3 * 8192 - (116 * 144 + 144) + c.offset;
    const Packet packet = c.protocol == Protocol::Scm
                              ? Packet{Protocol::Scm, 50000000, 7, 123456}
                              : Packet{Protocol::R900, 1234567890, 42, 987654};
    const iqgen::Signal signal = iqgen::synthesise({packet}, o);
    ASSERT_EQ(searchBlock(signal.manifest[0].startSample), 3);
    const std::vector<Found> found = decodeAll(signal.samples);
    expectEveryPacketOnce(signal, found);
    if (c.central) {
        // Dozens of neighbouring positions match; they must give a single reading.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].block, 3);
    }
}

// Offsets 0 and 8191 are the window's first and last samples, and 8100 lies in its last 144
// samples, its last symbol; these edge cases rely on the one-block allowance.
INSTANTIATE_TEST_SUITE_P(
    Offsets, PlacementTest,
    ::testing::Values(PlacementCase{"scm_first", Protocol::Scm, 0, false},
                      PlacementCase{"scm_middle", Protocol::Scm, 4000, true},
                      PlacementCase{"scm_last", Protocol::Scm, 8191, false},
                      PlacementCase{"scm_last_symbol", Protocol::Scm, 8100, false},
                      PlacementCase{"r900_first", Protocol::R900, 0, false},
                      PlacementCase{"r900_middle", Protocol::R900, 4000, true},
                      PlacementCase{"r900_last", Protocol::R900, 8191, false},
                      PlacementCase{"r900_last_symbol", Protocol::R900, 8100, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A parser that does not say which slice a reading came from (as a newly added protocol
// might not): repeats across a block edge are still found from where its slices lie.
class UnplacedScmParser final : public MeterParser {
  public:
    // Every call goes to the wrapped ScmParser, but parse clears sliceIndex on each message, so
    // the decoder gets no slice position with the reading.
    const PacketConfig& cfg() const override { return _scm.cfg(); }
    void setDecoder(RtlDecoder& decoder) override { _scm.setDecoder(decoder); }
    void onAllocated() override { _scm.onAllocated(); }
    std::vector<MeterMessage> parse(const std::vector<DecoderData>& slices) override {
        std::vector<MeterMessage> messages = _scm.parse(slices);
        for (MeterMessage& m : messages) m.sliceIndex.reset();
        return messages;
    }

  private:
    ScmParser _scm;
};

TEST(EdgeRepeatTest, AParserWithoutSlicePositionsStillReadsAnEdgePacketOnce) {
    // With SCM alone a decoder block is 4,096 samples; start at either edge of block 5's
    // search window.
    for (const std::int64_t offset : {0, 4095}) {
        iqgen::SynthOptions o;
        o.snrDb = 25;
        o.seed = 11;
        // Same placement rule as the placement test, with a 4096-sample block and a 96-symbol
        // packet: the start falls at 5 * 4096 + offset, less 96 * 144 + 144 samples.
        o.leadSamples = 5 * 4096 - (96 * 144 + 144) + offset;
        const iqgen::Signal signal =
            iqgen::synthesise({Packet{Protocol::Scm, 50000000, 7, 123456}}, o);
        RtlDecoder decoder;
        decoder.registerParser(std::make_unique<UnplacedScmParser>());
        decoder.allocate();
        const std::vector<Found> found = decodeAll(decoder, signal.samples);
        // Exactly one reading is required, even though the packet can be found on both sides of
        // the block edge.
        ASSERT_EQ(found.size(), 1u) << "offset " << offset;
        EXPECT_TRUE(sameReading(found[0].message, signal.manifest[0].packet));
    }
}

TEST(CorruptedSignalTest, DamagedPacketsGiveNoReading) {
    std::vector<Packet> packets;
    std::set<std::int64_t> damagedIds;
    // Where the damage goes: a bit index in SCM packets and a symbol index in R900 packets, passed
    // as the packet's fifth field and reported back as corrupt.
    const int scmBits[] = {16, 20, 22, 24, 27, 31, 40, 55, 60, 79, 80, 95};
    const int r900Symbols[] = {0, 3, 6, 9, 12, 15, 16, 18, 20};
    std::int64_t id = 500;
    // Each damaged packet is followed by an undamaged packet of the other protocol, and ids count
    // up from 501, so every reading names its packet.
    for (int bit : scmBits) {
        packets.push_back({Protocol::Scm, ++id, 3, 1000 + bit, bit});
        damagedIds.insert(id);
        packets.push_back({Protocol::R900, ++id, 9, 2000 + bit});
    }
    for (int symbol : r900Symbols) {
        packets.push_back({Protocol::R900, ++id, 5, 3000 + symbol, symbol});
        damagedIds.insert(id);
        packets.push_back({Protocol::Scm, ++id, 1, 4000 + symbol});
    }
    iqgen::SynthOptions o = impaired(25, 15e3, 1, -1, 30, 2000, 6000, 21);
    const iqgen::Signal signal = iqgen::synthesise(packets, o);
    const std::vector<Found> found = decodeAll(signal.samples);
    for (const iqgen::ManifestEntry& e : signal.manifest) {
        const bool read = std::any_of(found.begin(), found.end(), [&](const Found& f) {
            return sameReading(f.message, e.packet);
        });
        // Damaged packets must not be read and every other packet must be, so damage to one packet
        // costs its neighbours nothing.
        EXPECT_EQ(read, !damagedIds.contains(e.packet.ertId))
            << iqgen::protocolName(e.packet.protocol) << " " << e.packet.ertId << " damaged at "
            << e.packet.corrupt;
    }
    // A damaged id must not turn up even with other protocol, type or consumption values, which
    // sameReading alone would not catch.
    for (const Found& f : found)
        EXPECT_FALSE(damagedIds.contains(f.message.ertId)) << f.message.ertId;
}

struct NoiseCase {
    const char* name;
    double snrDb;  // with amplitude 40: noise sigma 40 / sqrt(2 * 10^(snr/10)) counts
    double dcI, dcQ;
    std::uint64_t seed;
};
void PrintTo(const NoiseCase& c, std::ostream* os) {
    *os << c.name;
}

class NoiseTest : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseTest, LongPureNoiseGivesNoReading) {
    const NoiseCase& c = GetParam();
    // Pure noise: no packets and no carrier or clock offset, only the case's DC offsets.
    iqgen::SynthOptions o = impaired(c.snrDb, 0, c.dcI, c.dcQ, 0, 0, 0, c.seed);
    // Two seconds of lead at iqgen::kSampleRate samples per second and no tail, so the signal
    // holds nothing but noise.
    o.leadSamples = 2 * iqgen::kSampleRate;  // two seconds
    o.tailSamples = 0;
    const iqgen::Signal signal = iqgen::synthesise({}, o);
    const std::vector<Found> found = decodeAll(signal.samples);
    // The message reads found[0], but gtest streams it only when the expectation fails, that is
    // when found is not empty.
    EXPECT_TRUE(found.empty()) << found.size() << " readings, first "
                               << std::string(meter::protocolName(found[0].message.protocol)) << " "
                               << found[0].message.ertId;
}

// By the formula beside snrDb, 3 dB gives a sigma of about 20 counts and -10 dB about 89, so many
// samples reach the ends of the 8-bit range.
INSTANTIATE_TEST_SUITE_P(Levels, NoiseTest,
                         ::testing::Values(NoiseCase{"faint", 20, 0, 0, 31},
                                           NoiseCase{"typical", 3, 2, -3, 32},
                                           NoiseCase{"clipping", -10, 0, 0, 33}),
                         [](const auto& p) { return std::string(p.param.name); });

struct ReferenceCase {
    const char* name;
    bool r900, scm;
    double snrDb;
    int packets;
    std::uint64_t seed;
};
void PrintTo(const ReferenceCase& c, std::ostream* os) {
    *os << c.name;
}

class ReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

// Low signal-to-noise ratios make many near-misses and exact ties, where a decoder that
// computed any decision differently would part ways with the plain rendering.
TEST_P(ReferenceTest, FastAndPlainDecodersDecideAlike) {
    const ReferenceCase& c = GetParam();
    std::vector<Packet> packets = mixedPackets(c.packets, 77);
    // mixedPackets alternates protocols, so keeping one protocol leaves half of the packets, 20 of
    // the 40.
    if (!c.r900 || !c.scm) {
        const Protocol keep = c.r900 ? Protocol::R900 : Protocol::Scm;
        std::erase_if(packets, [&](const Packet& p) { return p.protocol != keep; });
    }
    iqgen::SynthOptions o = impaired(c.snrDb, 12e3, 1.5, -0.5, 25, 1000, 8000, c.seed);
    const iqgen::Signal signal = iqgen::synthesise(packets, o);

    RtlDecoder fast;
    if (c.r900) fast.registerParser(std::make_unique<R900Parser>());
    if (c.scm) fast.registerParser(std::make_unique<ScmParser>());
    fast.allocate();
    ReferenceDecoder plain(c.r900, c.scm);
    // Both decoders must derive the same block size from the same protocols, or the blocks fed to
    // them would not line up.
    ASSERT_EQ(fast.blockBytes(), plain.blockBytes());

    const auto step = static_cast<std::size_t>(fast.blockBytes());
    const std::span<const std::uint8_t> samples(signal.samples);
    std::size_t readings = 0;
    // Each block goes to both decoders in turn. Afterwards the whole decision buffers, history
    // included, must match, and so must the readings, in order.
    for (std::size_t at = 0, block = 0; at + step <= samples.size(); at += step, ++block) {
        const auto block0 = samples.subspan(at, step);
        std::vector<ReferenceMessage> got;
        for (const MeterMessage& m : fast.decode(block0)) {
            // Protocols are compared by name string, the form in which the reference reports them.
            got.push_back(
                {std::string(meter::protocolName(m.protocol)), m.ertId, m.ertType, m.consumption});
        }
        const std::vector<ReferenceMessage> want = plain.decode(block0);
        ASSERT_TRUE(std::equal(fast.quantized().begin(), fast.quantized().end(),
                               plain.quantized().begin(), plain.quantized().end()))
            << "decisions differ in block " << block;
        ASSERT_EQ(got, want) << "block " << block;
        readings += want.size();
    }
    // The comparison must have covered readings, not only silence.
    EXPECT_GT(readings, 0u);
}

// The single-protocol cases also check that the reference sizes its buffers like the fast decoder
// when only one parser is registered.
INSTANTIATE_TEST_SUITE_P(Signals, ReferenceTest,
                         ::testing::Values(ReferenceCase{"both_clear", true, true, 14, 30, 41},
                                           ReferenceCase{"both_marginal", true, true, 5, 40, 42},
                                           ReferenceCase{"scm_only", false, true, 4, 40, 43},
                                           ReferenceCase{"r900_only", true, false, 4, 40, 44}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quillaby::decoder::testing
