// The decoder's estimate of a packet's strength against the synthesiser's known ratios: over
// the range where packets decode it rises with the true ratio and stays within 1 dB of a
// straight line, for every framing (Manchester bits, and R900's digits of four chips).
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "decoder/decoder.h"
#include "decoder/parsers/idm.h"
#include "decoder/parsers/r900.h"
#include "decoder/parsers/scm.h"
#include "decoder/parsers/scm_plus.h"
#include "synth.h"

namespace quillaby::decoder {
namespace {

using iqgen::Packet;
using iqgen::Protocol;

// The medians of the estimates of the packets that decoded, by true ratio; a ratio at which
// fewer than half decoded is left out: it lies below the decodable range.
std::map<double, double> sweep(Protocol protocol, const std::vector<double>& ratios) {
    constexpr int kPackets = 9;
    std::map<double, double> medians;
    for (double snr : ratios) {
        std::vector<Packet> packets;
        for (int i = 0; i < kPackets; ++i) packets.push_back({protocol, 40'000 + i, 7, 9'000 + i});
        iqgen::SynthOptions o;
        o.snrDb = snr;
        o.carrierOffsetHz = 12e3;
        o.clockPpm = 40;
        // Packets close together and no tail: the decoder's finish() reads the last one.
        o.leadSamples = 2'000;
        o.gapMinSamples = 0;
        o.gapMaxSamples = 3'000;
        o.tailSamples = 0;
        o.seed = 100 + static_cast<std::uint64_t>(snr * 10);
        const iqgen::Signal signal = iqgen::synthesise(packets, o);

        RtlDecoder decoder;
        decoder.registerParser(std::make_unique<R900Parser>());
        decoder.registerParser(std::make_unique<ScmParser>());
        decoder.registerParser(std::make_unique<ScmPlusParser>());
        decoder.registerParser(std::make_unique<IdmParser>(std::set<std::int64_t>{}));
        decoder.allocate();
        std::vector<double> estimates;
        std::set<std::int64_t> heard;
        const auto keep = [&](const std::vector<MeterMessage>& messages) {
            for (const MeterMessage& m : messages) {
                if (m.ertId < 40'000 || m.ertId >= 40'000 + kPackets ||
                    !heard.insert(m.ertId).second)
                    continue;
                EXPECT_TRUE(m.signalDb.has_value()) << "a decoded packet without an estimate";
                if (m.signalDb) estimates.push_back(*m.signalDb);
            }
        };
        const auto step = static_cast<std::size_t>(decoder.blockBytes());
        const std::span<const std::uint8_t> samples(signal.samples);
        std::size_t at = 0;
        for (; at + step <= samples.size(); at += step)
            keep(decoder.decode(samples.subspan(at, step)));
        keep(decoder.finish(samples.subspan(at)));
        if (static_cast<int>(estimates.size()) * 2 < kPackets) continue;
        std::sort(estimates.begin(), estimates.end());
        medians[snr] = estimates[estimates.size() / 2];
    }
    return medians;
}

struct StrengthCase {
    Protocol protocol;
};

class StrengthTest : public ::testing::TestWithParam<StrengthCase> {};

TEST_P(StrengthTest, RisesWithTheTrueRatioWithinOneDecibelOfALine) {
    // Up to 30 dB: beyond it the synthesiser's rounding to 8 bits of a carrier of 40 steps,
    // not its noise, is the noise floor, as in a dongle whose gain is set too low.
    std::vector<double> ratios;
    for (double snr = -3; snr <= 30; snr += 3) ratios.push_back(snr);
    const std::map<double, double> medians = sweep(GetParam().protocol, ratios);
    // The range that decodes reaches from a few dB up to the strongest.
    ASSERT_GE(medians.size(), 8u);
    ASSERT_TRUE(medians.contains(30));

    double previous = -1e9;
    for (const auto& [snr, estimate] : medians) {
        EXPECT_GT(estimate, previous) << "at " << snr << " dB";
        previous = estimate;
    }
    // Least squares over the points.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : medians) {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double offset = (sy - slope * sx) / n;
    EXPECT_NEAR(slope, 1.0, 0.1);
    for (const auto& [snr, estimate] : medians) {
        EXPECT_NEAR(estimate, slope * snr + offset, 1.0) << "at " << snr << " dB";
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, StrengthTest,
                         ::testing::Values(StrengthCase{Protocol::Scm},
                                           StrengthCase{Protocol::R900},
                                           StrengthCase{Protocol::ScmPlus},
                                           StrengthCase{Protocol::Idm}),
                         [](const ::testing::TestParamInfo<StrengthCase>& param) {
                             return std::string(param.param.protocol == Protocol::ScmPlus
                                                    ? "ScmPlus"
                                                    : iqgen::protocolName(param.param.protocol));
                         });

}  // namespace
}  // namespace quillaby::decoder
