/*
 * Writes a synthetic cu8 signal of metered packets for the process benchmarks: writeSignal builds
 * one packet per meter, has iqgen synthesise them once with random gaps in a given range, and
 * repeats that chunk until the file holds enough seconds. The public overloads only choose the
 * meter count and gap range.
 */
#include "steady_signal.h"

#include <fstream>
#include <vector>

#include "synth.h"

namespace quillaby::bench {

namespace {

void writeSignal(const std::string& path, double seconds, int count, std::int64_t gapMin,
                 std::int64_t gapMax) {
    using iqgen::Packet;
    using iqgen::Protocol;
    std::vector<Packet> meters;
    for (int i = 0; i < count; ++i) {
        Packet p;
        // Odd indices are R900 meters of type 13, even ones SCM of type 7, so both decoders get
        // work; each meter has its own ERT id and consumption.
        p.protocol = i % 2 ? Protocol::R900 : Protocol::Scm;
        p.ertId = 50'000'000 + i;
        p.ertType = i % 2 ? 13 : 7;
        p.consumption = 5000 + i;
        meters.push_back(p);
    }
    iqgen::SynthOptions o;
    o.gapMinSamples = gapMin;
    o.gapMaxSamples = gapMax;
    o.seed = 11;
    const auto chunk = iqgen::synthesise(meters, o);
    std::ofstream out(path, std::ios::binary);
    // The whole chunk is repeated, so the file is at least `seconds` long, rounded up to a
    // multiple of the chunk's length.
    for (double written = 0; written < seconds;) {
        out.write(reinterpret_cast<const char*>(chunk.samples.data()),
                  static_cast<std::streamsize>(chunk.samples.size()));
        written += static_cast<double>(chunk.samples.size() / 2) / iqgen::kSampleRate;
    }
}

}  // namespace

void writeSteadySignal(const std::string& path, double seconds) {
    writeSignal(path, seconds, 50, 1'000'000, 1'360'000);
}

void writeSteadySignal(const std::string& path, double seconds, int meters, double perSecond) {
    // The mean gap in samples is the sample rate divided by the readings per second; the bounds
    // are 85 % and 115 % of it.
    const double mean = iqgen::kSampleRate / perSecond;
    writeSignal(path, seconds, meters, static_cast<std::int64_t>(mean * 0.85),
                static_cast<std::int64_t>(mean * 1.15));
}

}  // namespace quillaby::bench
