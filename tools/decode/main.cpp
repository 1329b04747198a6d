// quillaby-decode: decodes a cu8 capture (a file or standard input) block by block, exactly as
// the server's decoder worker does, and prints every reading as the server's console line or,
// with --json, as one JSON object per line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "decoder/decoder.h"
#include "decoder/parsers/idm.h"
#include "decoder/parsers/r900.h"
#include "decoder/parsers/scm.h"
#include "decoder/parsers/scm_plus.h"
#include "util/time.h"

namespace {

// Fills the buffer unless the input ends first; returns the bytes read, or -1 on an error.
// Blocking reads of a pipe return whatever has arrived, so a block is decoded as soon as its
// last byte is in.
long readFull(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

std::string consoleLine(const quillaby::decoder::MeterMessage& m) {
    return "[" + quillaby::util::consoleTimeText(m.timestamp) + "] " +
           std::string(quillaby::meter::protocolName(m.protocol)) +
           " ERT=" + std::to_string(m.ertId) + " consumption=" + std::to_string(m.consumption);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Decodes SCM, R900, SCM+, IDM and NetIDM readings from interleaved unsigned "
        "8-bit I/Q at 2,359,296 samples/s."};
    std::string input;
    bool json = false;
    std::string netIdm;
    app.add_option("input", input, "capture file, or - for standard input")->required();
    app.add_flag("--json", json,
                 "one JSON object per reading: protocol, ert_id, ert_type, consumption, block");
    app.add_option("--netidm", netIdm,
                   "ERT ids, separated by commas, whose IDM frames are read as NetIDM");
    CLI11_PARSE(app, argc, argv);

    std::vector<std::string> rejected;
    std::set<std::int64_t> netIdmMeters = quillaby::meter::parseMeterIdList(netIdm, &rejected);
    if (!rejected.empty()) {
        std::fprintf(stderr, "quillaby-decode: --netidm: not an ERT id: %s\n",
                     rejected.front().c_str());
        return 1;
    }

    int fd = STDIN_FILENO;
    if (input != "-") {
        fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "quillaby-decode: cannot open %s: %s\n", input.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    quillaby::decoder::RtlDecoder decoder;
    decoder.registerParser(std::make_unique<quillaby::decoder::R900Parser>());
    decoder.registerParser(std::make_unique<quillaby::decoder::ScmParser>());
    decoder.registerParser(std::make_unique<quillaby::decoder::ScmPlusParser>());
    decoder.registerParser(std::make_unique<quillaby::decoder::IdmParser>(std::move(netIdmMeters)));
    decoder.allocate();

    std::vector<std::uint8_t> block(static_cast<std::size_t>(decoder.blockBytes()));
    std::int64_t index = 0;
    auto print = [&](const std::vector<quillaby::decoder::MeterMessage>& messages) {
        for (const quillaby::decoder::MeterMessage& m : messages) {
            std::string line;
            if (json) {
                nlohmann::ordered_json j;
                j["protocol"] = std::string(quillaby::meter::protocolName(m.protocol));
                j["ert_id"] = m.ertId;
                j["ert_type"] = m.ertType;
                j["consumption"] = m.consumption;
                j["block"] = index;
                line = j.dump();
            } else {
                line = consoleLine(m);
            }
            line.push_back('\n');
            if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
                std::fflush(stdout) != 0) {
                std::fprintf(stderr, "quillaby-decode: cannot write the output: %s\n",
                             std::strerror(errno));
                return false;
            }
        }
        return true;
    };
    int status = 0;
    for (;; ++index) {
        const long got = readFull(fd, block.data(), block.size());
        if (got < 0) {
            std::fprintf(stderr, "quillaby-decode: cannot read %s: %s\n", input.c_str(),
                         std::strerror(errno));
            status = 1;
            break;
        }
        // The end of the input: the bytes short of a block and the packets still held by
        // the decoder are read as the server reads them when its stream ends; their
        // readings carry the number of the block the input ended in.
        const bool end = static_cast<std::size_t>(got) < block.size();
        const auto messages = end ? decoder.finish(std::span<const std::uint8_t>(
                                        block.data(), static_cast<std::size_t>(got)))
                                  : decoder.decode(block);
        if (!print(messages)) {
            status = 1;
            break;
        }
        if (end) break;
    }
    if (fd != STDIN_FILENO) ::close(fd);
    return status;
}
