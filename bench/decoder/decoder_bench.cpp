// Decoding speed as a multiple of real time (2,359,296 samples/s) on synthesised signals: a
// realistic band (sparse packets in noise), pure noise, and packets back to back; with the
// SCM and R900 parsers only, and with all parsers of the server (SCM, R900, SCM+ and IDM,
// which also reads NetIDM) on a band that carries all five messages.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <span>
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

// First ERT ID of the NetIDM packets. decodeSignal collects these IDs from the manifest to hand to
// IdmParser.
constexpr std::int64_t kNetIdmBase = 3'000'000'000;

// With allFive, the packets cycle by i % 5 through R900, SCM, SCM+, IDM and NetIDM; otherwise i %
// 2 only alternates R900 and SCM. IDs and consumptions grow with i, so every packet is distinct.
// For example, i = 7 with allFive gives 7 % 5 = 2, an SCM+ packet with ID 2,500,000,007 and
// consumption 3007.
std::vector<Packet> mixed(int count, bool allFive) {
    std::vector<Packet> packets;
    for (int i = 0; i < count; ++i) {
        switch (allFive ? i % 5 : i % 2) {
            case 0:
                packets.push_back({Protocol::R900, 1'000'000 + i, 7, 1000 + i});
                break;
            case 1:
                packets.push_back({Protocol::Scm, 30'000'000 + i, 7, 2000 + i});
                break;
            case 2:
                packets.push_back({Protocol::ScmPlus, 2'500'000'000LL + i, 7, 3000 + i});
                break;
            case 3:
                packets.push_back({Protocol::Idm, 2'600'000'000LL + i, 7, 4000 + i});
                break;
            default: {
                // NetIDM packets alone carry type 8 and a generation of 600 + i.
                Packet p{Protocol::NetIdm, kNetIdmBase + i, 8, 5000 + i};
                p.generation = 600 + i;
                packets.push_back(p);
            }
        }
    }
    return packets;
}

quillaby::iqgen::Signal makeSignal(int packets, double snrDb, std::int64_t gapMin,
                                   std::int64_t gapMax, bool allFive = false) {
    quillaby::iqgen::SynthOptions o;
    o.snrDb = snrDb;
    o.carrierOffsetHz = 20e3;
    o.dcOffsetI = 1.5;
    o.dcOffsetQ = -1.0;
    o.clockPpm = 30;
    o.gapMinSamples = gapMin;
    o.gapMaxSamples = gapMax;
    // A signal with no packets is four seconds of lead, four times the sample rate. Otherwise
    // 20,000 samples precede the first packet.
    o.leadSamples = packets == 0 ? 4 * quillaby::iqgen::kSampleRate : 20'000;
    o.seed = 99;
    return quillaby::iqgen::synthesise(mixed(packets, allFive), o);
}

// Each iteration feeds the whole signal to one decoder in blocks of blockBytes(). The counters
// report throughput and the readings found per pass.
void decodeSignal(benchmark::State& state, const quillaby::iqgen::Signal& signal,
                  bool allParsers = false) {
    quillaby::decoder::RtlDecoder decoder;
    decoder.registerParser(std::make_unique<quillaby::decoder::R900Parser>());
    decoder.registerParser(std::make_unique<quillaby::decoder::ScmParser>());
    // IdmParser is given the set of IDs that were synthesised as NetIDM. That set is empty on a
    // signal without NetIDM packets.
    if (allParsers) {
        std::set<std::int64_t> netIdm;
        for (const auto& e : signal.manifest) {
            if (e.packet.protocol == Protocol::NetIdm) netIdm.insert(e.packet.ertId);
        }
        decoder.registerParser(std::make_unique<quillaby::decoder::ScmPlusParser>());
        decoder.registerParser(std::make_unique<quillaby::decoder::IdmParser>(std::move(netIdm)));
    }
    // Called once all parsers are registered and before blockBytes() and decode() are used.
    decoder.allocate();
    const auto step = static_cast<std::size_t>(decoder.blockBytes());
    const std::span<const std::uint8_t> samples(signal.samples);
    std::size_t readings = 0;
    std::int64_t decodedSamples = 0;
    for (auto _ : state) {
        // Only whole blocks are decoded, so a trailing part shorter than one block is skipped on
        // every pass: a signal of 2.5 blocks gets 2 decode calls.
        for (std::size_t at = 0; at + step <= samples.size(); at += step) {
            auto messages = decoder.decode(samples.subspan(at, step));
            readings += messages.size();
            benchmark::DoNotOptimize(messages.data());
        }
        decodedSamples += static_cast<std::int64_t>(samples.size() / 2);
    }
    const double perPass = static_cast<double>(samples.size() / 2);
    // kIsRate divides by the measured time. x_real_time first divides by the sample rate:
    // 23,592,960 samples in 1 s of decoding is 10 times real time.
    state.counters["samples_per_s"] =
        benchmark::Counter(static_cast<double>(decodedSamples), benchmark::Counter::kIsRate);
    state.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(decodedSamples) / quillaby::iqgen::kSampleRate,
                           benchmark::Counter::kIsRate);
    state.counters["packets"] = static_cast<double>(signal.manifest.size());
    // Readings are summed over all iterations, so they are divided by the iteration count to give
    // a figure per pass.
    state.counters["readings_per_pass"] =
        static_cast<double>(readings) / static_cast<double>(state.iterations());
    state.counters["seconds_of_signal"] = perPass / quillaby::iqgen::kSampleRate;
}

void BM_DecodeRealisticBand(benchmark::State& state) {
    // About one packet every 60 ms of air: far busier than a real neighbourhood.
    static const auto signal = makeSignal(60, 12.0, 60'000, 220'000);
    decodeSignal(state, signal);
}
BENCHMARK(BM_DecodeRealisticBand)->Unit(benchmark::kMillisecond);

void BM_DecodePureNoise(benchmark::State& state) {
    static const auto signal = makeSignal(0, 0.0, 0, 0);
    decodeSignal(state, signal);
}
BENCHMARK(BM_DecodePureNoise)->Unit(benchmark::kMillisecond);

void BM_DecodeBackToBack(benchmark::State& state) {
    // Both gaps are zero, so the packets follow one another with no silence between them.
    static const auto signal = makeSignal(120, 20.0, 0, 0);
    decodeSignal(state, signal);
}
BENCHMARK(BM_DecodeBackToBack)->Unit(benchmark::kMillisecond);

// The same band density with all five messages, decoded by the server's set of parsers.
void BM_DecodeRealisticBandAllFive(benchmark::State& state) {
    static const auto signal = makeSignal(60, 12.0, 60'000, 220'000, true);
    decodeSignal(state, signal, true);
}
BENCHMARK(BM_DecodeRealisticBandAllFive)->Unit(benchmark::kMillisecond);

void BM_DecodePureNoiseAllParsers(benchmark::State& state) {
    // The same noise as the two-parser case, so the two results differ only in the parsers
    // registered.
    static const auto signal = makeSignal(0, 0.0, 0, 0);
    decodeSignal(state, signal, true);
}
BENCHMARK(BM_DecodePureNoiseAllParsers)->Unit(benchmark::kMillisecond);

void BM_DecodeBackToBackAllFive(benchmark::State& state) {
    static const auto signal = makeSignal(120, 20.0, 0, 0, true);
    decodeSignal(state, signal, true);
}
BENCHMARK(BM_DecodeBackToBackAllFive)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main(), which runs every benchmark registered above.
BENCHMARK_MAIN();
