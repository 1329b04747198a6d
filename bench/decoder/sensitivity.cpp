// Sensitivity: for each protocol, the share of synthesised packets that decode at each
// signal-to-noise ratio of a sweep, and the lowest ratio from which on at least 99 % decode.
// SCM and R900 are measured with their two parsers, SCM+, IDM and NetIDM with all parsers
// of the server registered.
// The ratio is the carrier power of an "on" chip over the noise power of the whole
// 2.36 MHz band (see the synthesiser).
//   quillaby-bench-decoder-sensitivity [packets per point, default 200]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/parsers/idm.h"
#include "decoder/parsers/r900.h"
#include "decoder/parsers/scm.h"
#include "decoder/parsers/scm_plus.h"
#include "synth.h"

namespace {

using quillaby::iqgen::Packet;
using quillaby::iqgen::Protocol;

struct Point {
    double decoded;  // share of packets read at least once
    int strays;      // readings that match no packet sent
};

Point measure(Protocol protocol, double snrDb, int count, std::uint64_t seed) {
    std::vector<Packet> packets;
    for (int i = 0; i < count; ++i) {
        packets.push_back({protocol, 2'000'000 + i, 5, 100'000 + i});
        packets.back().generation = 7 + i;
    }
    const bool older = protocol == Protocol::Scm || protocol == Protocol::R900;
    quillaby::iqgen::SynthOptions o;
    o.snrDb = snrDb;
    o.carrierOffsetHz = 15e3;
    o.dcOffsetI = 1.0;
    o.dcOffsetQ = -1.0;
    o.clockPpm = 25;
    o.gapMinSamples = 2'000;
    o.gapMaxSamples = 9'000;
    o.seed = seed;
    const auto signal = quillaby::iqgen::synthesise(packets, o);

    quillaby::decoder::RtlDecoder decoder;
    decoder.registerParser(std::make_unique<quillaby::decoder::R900Parser>());
    decoder.registerParser(std::make_unique<quillaby::decoder::ScmParser>());
    if (!older) {
        std::set<std::int64_t> netIdm;
        if (protocol == Protocol::NetIdm) {
            for (int i = 0; i < count; ++i) netIdm.insert(2'000'000 + i);
        }
        decoder.registerParser(std::make_unique<quillaby::decoder::ScmPlusParser>());
        decoder.registerParser(std::make_unique<quillaby::decoder::IdmParser>(std::move(netIdm)));
    }
    decoder.allocate();
    const auto step = static_cast<std::size_t>(decoder.blockBytes());
    const std::span<const std::uint8_t> samples(signal.samples);
    std::vector<bool> read(static_cast<std::size_t>(count), false);
    Point point{0.0, 0};
    const std::string name(quillaby::iqgen::protocolName(protocol));
    for (std::size_t at = 0; at + step <= samples.size(); at += step) {
        for (const auto& m : decoder.decode(samples.subspan(at, step))) {
            const std::int64_t i = m.ertId - 2'000'000;
            if (std::string(quillaby::meter::protocolName(m.protocol)) == name && i >= 0 &&
                i < count && m.ertType == 5 && m.consumption == 100'000 + i &&
                (protocol != Protocol::NetIdm || m.generation == 7 + i)) {
                read[static_cast<std::size_t>(i)] = true;
            } else {
                ++point.strays;
            }
        }
    }
    int hits = 0;
    for (bool r : read) hits += r ? 1 : 0;
    point.decoded = static_cast<double>(hits) / count;
    return point;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    if (count <= 0) {
        std::fprintf(stderr, "usage: %s [packets per point]\n", argv[0]);
        return 2;
    }
    std::printf("packets per point: %d; SNR = on-chip carrier power / full-band noise power\n",
                count);
    for (Protocol protocol :
         {Protocol::Scm, Protocol::R900, Protocol::ScmPlus, Protocol::Idm, Protocol::NetIdm}) {
        const std::string name(quillaby::iqgen::protocolName(protocol));
        std::map<double, Point> points;
        double lowest = 0;
        bool found = false;
        // From strong to weak; stop once the share has fallen well below the mark.
        for (double snr = 6.0; snr >= -10.0; snr -= 0.5) {
            const Point p = measure(protocol, snr, count, 1234);
            std::printf("%-6s SNR %5.1f dB: %6.2f %% decoded, %d stray readings\n", name.c_str(),
                        snr, 100.0 * p.decoded, p.strays);
            std::fflush(stdout);
            if (p.decoded >= 0.99 && (!found || lowest == snr + 0.5)) {
                lowest = snr;
                found = true;
            }
            if (p.decoded < 0.5) break;
        }
        if (found) {
            std::printf(
                "%-6s lowest SNR with >= 99 %% decoded (and at every stronger point): "
                "%.1f dB\n",
                name.c_str(), lowest);
        } else {
            std::printf("%-6s never reached 99 %%\n", name.c_str());
        }
    }
    return 0;
}
