// quillaby-iqgen: writes a synthesised cu8 signal with the packets of the meters named on the
// command line, and a manifest (one JSON object per packet) of where each packet went.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "synth.h"
#include "util/integer.h"

namespace {

using quillaby::iqgen::Packet;
using quillaby::iqgen::Protocol;

// Upper-cases both the argument and each of the five protocol names before comparing, so scm+,
// Scm+ and SCM+ all select ScmPlus and netidm selects NetIdm. A name that matches none throws
// invalid_argument, which main reports as one line before exiting with status 1.
Protocol parseProtocol(std::string name) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (Protocol p :
         {Protocol::Scm, Protocol::R900, Protocol::ScmPlus, Protocol::Idm, Protocol::NetIdm}) {
        std::string known(quillaby::iqgen::protocolName(p));
        for (char& c : known) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == known) return p;
    }
    throw std::invalid_argument("unknown protocol in --meter: " + name);
}

// PROTOCOL:ERT_ID:TYPE:CONSUMPTION[:CORRUPT], and for NetIDM a sixth field, the generation
// register; protocol scm, r900, scm+, idm or netidm in any case.
Packet parseMeter(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    // Splits on every colon. std::getline yields no empty field after a trailing colon, so
    // scm:1:2:3: gives the same four parts as scm:1:2:3.
    for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
    // The count is checked before anything is parsed, so a wrong count is reported with the whole
    // text rather than with one field.
    if (parts.size() < 4 || parts.size() > 6) {
        throw std::invalid_argument(
            "--meter wants PROTOCOL:ERT_ID:TYPE:CONSUMPTION[:CORRUPT[:GENERATION]]: " + text);
    }
    Packet p;
    p.protocol = parseProtocol(parts[0]);
    if (parts.size() == 6 && p.protocol != Protocol::NetIdm) {
        throw std::invalid_argument("only NetIDM packets carry a generation register: " + text);
    }
    // Each numeric field goes through parseInteger, and an empty result becomes an
    // invalid_argument quoting the field. Ranges are checked later, by the packet builders in
    // synth.cpp, once the protocol's widths are known.
    auto number = [&](const std::string& s) {
        const auto v = quillaby::util::parseInteger(s);
        if (!v) throw std::invalid_argument("not an integer in --meter: " + s);
        return *v;
    };
    p.ertId = number(parts[1]);
    p.ertType = number(parts[2]);
    p.consumption = number(parts[3]);
    // Fields five and six are optional; when one is absent, corrupt or generation keeps the
    // Packet's default.
    if (parts.size() >= 5) p.corrupt = static_cast<int>(number(parts[4]));
    if (parts.size() == 6) p.generation = number(parts[5]);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Writes interleaved unsigned 8-bit I/Q at 2,359,296 samples/s carrying SCM, "
        "R900, SCM+, IDM and NetIDM packets, and a manifest of the packets (JSON lines)."};
    std::vector<std::string> meters;
    std::string output = "-";
    std::string manifestPath;
    // The Range check keeps the count between 1 and 1000000, so the repeat loop below runs at
    // least once.
    int repeat = 1;
    quillaby::iqgen::SynthOptions o;
    app.add_option("-m,--meter", meters,
                   "PROTOCOL:ERT_ID:TYPE:CONSUMPTION[:CORRUPT[:GENERATION]], protocol scm, "
                   "r900, scm+, idm or netidm; CORRUPT (-1: none) damages that packet bit (R900: "
                   "payload symbol) after the checks are made; GENERATION: NetIDM only")
        ->required();
    app.add_option("-o,--output", output, "cu8 output file, - for standard output")
        ->capture_default_str();
    app.add_option("--manifest", manifestPath, "manifest file (default: standard error)");
    app.add_option("-r,--repeat", repeat, "send the list of meters this many times")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
    app.add_option("--snr", o.snrDb, "carrier over full-band noise power, dB")
        ->capture_default_str();
    app.add_option("--amplitude", o.amplitude, "carrier amplitude, ADC counts")
        ->capture_default_str();
    app.add_option("--carrier-offset", o.carrierOffsetHz, "Hz")->capture_default_str();
    app.add_option("--dc-i", o.dcOffsetI, "DC offset of I, ADC counts")->capture_default_str();
    app.add_option("--dc-q", o.dcOffsetQ, "DC offset of Q, ADC counts")->capture_default_str();
    app.add_option("--ppm", o.clockPpm, "sample clock error, ppm")->capture_default_str();
    app.add_option("--lead", o.leadSamples, "noise samples before the first packet")
        ->capture_default_str();
    app.add_option("--gap-min", o.gapMinSamples, "least noise samples between packets")
        ->capture_default_str();
    app.add_option("--gap-max", o.gapMaxSamples, "most noise samples between packets")
        ->capture_default_str();
    app.add_option("--tail", o.tailSamples, "noise samples after the last packet")
        ->capture_default_str();
    app.add_option("--seed", o.seed, "random seed")->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    // Any std::exception from parsing, synthesis or writing ends here as one line on standard
    // error and exit status 1.
    try {
        std::vector<Packet> packets;
        std::vector<Packet> once;
        for (const std::string& m : meters) once.push_back(parseMeter(m));
        // Copies the parsed list whole, in order, repeat times. For example, meters A and B with
        // --repeat 3 give A B A B A B, six packets, and each one is placed after its own random
        // gap.
        for (int r = 0; r < repeat; ++r) packets.insert(packets.end(), once.begin(), once.end());

        // The whole signal is built in memory before either output is opened, so a bad meter or
        // bad option fails without creating or truncating any file.
        const quillaby::iqgen::Signal signal = quillaby::iqgen::synthesise(packets, o);

        std::ofstream manifestFile;
        if (!manifestPath.empty()) {
            manifestFile.open(manifestPath);
            if (!manifestFile) throw std::runtime_error("cannot write " + manifestPath);
        }
        // Without --manifest the manifest goes to standard error, so standard output carries only
        // cu8 samples when -o is -.
        std::ostream& manifest = manifestPath.empty() ? std::cerr : manifestFile;
        for (const auto& e : signal.manifest) {
            nlohmann::ordered_json line;
            line["protocol"] = quillaby::iqgen::protocolName(e.packet.protocol);
            line["ert_id"] = e.packet.ertId;
            line["ert_type"] = e.packet.ertType;
            line["consumption"] = e.packet.consumption;
            line["corrupt"] = e.packet.corrupt;
            if (e.packet.protocol == Protocol::NetIdm) line["generation"] = e.packet.generation;
            line["start_byte"] = e.startByte();
            line["end_byte"] = e.endByte();
            manifest << line.dump() << '\n';
        }
        // Flushed before the samples are written, so the manifest is complete even if writing the
        // samples then fails.
        manifest.flush();

        FILE* out = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write " + output);
        const bool written = std::fwrite(signal.samples.data(), 1, signal.samples.size(), out) ==
                             signal.samples.size();
        // Standard output is flushed but not closed. A file is closed, and fclose's result counts,
        // because buffered bytes may only fail to write at that point.
        const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
        if (!written || !closed) throw std::runtime_error("cannot write " + output);
    } catch (const std::exception& e) {
        std::cerr << "quillaby-iqgen: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
