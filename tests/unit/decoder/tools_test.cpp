// quillaby-iqgen and quillaby-decode as processes: files, pipes, JSON lines and bad input.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Runs the quillaby-iqgen and quillaby-decode executables as child processes and checks what they
// print. The fixture generates one capture and a JSON-lines manifest of its packets in a temporary
// directory for each test. Tests decode that capture from a file, a pipe and a still-open pipe,
// compare console or JSON lines with the manifest, and feed cut, malformed or missing input. run()
// collects a shell command's standard output and exit code, and readingOf() reduces a console line
// to protocol, id and consumption so timestamps drop out of comparisons. kLatency predicts the
// block in which each packet is reported.
extern "C" char** environ;

namespace {

namespace fs = std::filesystem;

// status stays -1 when popen fails or the child does not exit normally. out holds standard output
// only; standard error reaches the test's own unless the command redirects it.
struct Outcome {
    int status = -1;
    std::string out;
};

// Runs the command through the shell and reads standard output in 4096-byte chunks until end of
// file. pclose then waits for the child, so the status and the output describe one finished run.
Outcome run(const std::string& command) {
    Outcome r;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Splits on newlines. A trailing newline yields no empty last element, so the count equals the
// number of lines written, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// "[2024-05-01 13:45:07.123(456)] SCM ERT=50000000 consumption=123456" as
// "SCM 50000000 123456", or "" when the line has another form.
std::string readingOf(const std::string& line) {
    // In the pattern, 'd' stands for any decimal digit and every other character must match
    // exactly. A pattern running past the end of the line fails instead of reading out of range.
    // The cast to unsigned char keeps isdigit defined for bytes above 127.
    auto matches = [&](std::size_t at, const std::string& pattern) {
        if (at + pattern.size() > line.size()) return false;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const char c = line[at + i];
            if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c))
                                  : c != pattern[i]) {
                return false;
            }
        }
        return true;
    };
    const std::string time = "[dddd-dd-dd dd:dd:dd.ddd";
    if (!matches(0, time)) return "";
    std::size_t at = time.size();
    // Three further fraction digits may follow the milliseconds directly, so both ".123] " and
    // ".123456] " are accepted.
    if (matches(at, "ddd")) at += 3;
    if (!matches(at, "] ")) return "";
    // Skips the "] " just matched, leaving something like "SCM ERT=50000000 consumption=123456".
    std::istringstream rest(line.substr(at + 2));
    std::string protocol, ert, consumption, extra;
    rest >> protocol >> ert >> consumption;
    const bool known = protocol == "SCM" || protocol == "R900" || protocol == "SCM+" ||
                       protocol == "IDM" || protocol == "NetIDM";
    // A fourth token, an unknown protocol or a missing prefix makes the line unrecognised.
    // Example: "ERT=50000000" loses its 4-character prefix and "consumption=123456" its 12, giving
    // "SCM 50000000 123456".
    if (rest >> extra || !known || !ert.starts_with("ERT=") ||
        !consumption.starts_with("consumption=")) {
        return "";
    }
    return protocol + " " + ert.substr(4) + " " + consumption.substr(12);
}

// Samples from the start of a packet to the search of its start: the longest packet the
// decoder knows (IDM, 736 symbols) and one symbol more.
constexpr std::int64_t kLatency = 736 * 144 + 144;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which lines()
// turns into no entries.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps concurrent test processes from sharing a directory.
        dir = fs::temp_directory_path() / ("quillaby-decoder-tools-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        capture = dir / "capture.cu8";
        manifest = dir / "manifest.jsonl";
        // Two meters repeated twice (-r 2) give four packets alternating SCM and R900; several
        // tests below rely on that order and count.
        const Outcome gen = run(std::string(QUILLABY_IQGEN) +
                                " -m scm:50000000:7:123456 -m r900:1234567890:42:987654 -r 2"
                                " --snr 20 --ppm 15 --carrier-offset 20000 --dc-i 2 --seed 5 -o " +
                                capture.string() + " --manifest " + manifest.string());
        ASSERT_EQ(gen.status, 0);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir, capture, manifest;
};

TEST_F(ToolsTest, ManifestNamesEveryPacketInOrder) {
    const auto entries = lines(slurp(manifest));
    ASSERT_EQ(entries.size(), 4u);
    std::int64_t lastEnd = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto j = nlohmann::json::parse(entries[i]);
        EXPECT_EQ(j["protocol"], i % 2 == 0 ? "SCM" : "R900");
        // Each packet starts strictly after the previous one ends, so packets never overlap and
        // the first does not start at byte 0.
        EXPECT_GT(j["start_byte"].get<std::int64_t>(), lastEnd);
        lastEnd = j["end_byte"].get<std::int64_t>();
    }
    EXPECT_LT(lastEnd, static_cast<std::int64_t>(fs::file_size(capture)));
    // The capture is a whole number of 16384-byte blocks, that is 8192 two-byte samples, which the
    // block arithmetic below assumes.
    EXPECT_EQ(fs::file_size(capture) % 16384, 0u);
}

TEST_F(ToolsTest, FileAndPipeGiveTheSameConsoleLines) {
    const std::string decode = QUILLABY_DECODE;
    const Outcome fromFile = run(decode + " " + capture.string());
    // "-" makes the decoder read standard input, here fed by cat.
    const Outcome fromPipe = run("cat " + capture.string() + " | " + decode + " -");
    ASSERT_EQ(fromFile.status, 0);
    ASSERT_EQ(fromPipe.status, 0);
    const std::vector<std::string> expected = {"SCM 50000000 123456", "R900 1234567890 987654",
                                               "SCM 50000000 123456", "R900 1234567890 987654"};
    // Both outputs go through readingOf, so an extra, missing or unrecognised line makes the
    // vectors differ.
    for (const Outcome* r : {&fromFile, &fromPipe}) {
        std::vector<std::string> got;
        for (const std::string& l : lines(r->out)) got.push_back(readingOf(l));
        EXPECT_EQ(got, expected);
    }
}

TEST_F(ToolsTest, JsonLinesCarryTheFieldsAndTheBlock) {
    const Outcome r = run(std::string(QUILLABY_DECODE) + " --json " + capture.string());
    ASSERT_EQ(r.status, 0);
    const auto manifestLines = lines(slurp(manifest));
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), manifestLines.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // ordered_json keeps the keys in the order they were printed, which the key-order check
        // needs; the manifest is only compared by value.
        const auto got = nlohmann::ordered_json::parse(out[i]);
        const auto sent = nlohmann::json::parse(manifestLines[i]);
        std::vector<std::string> keys;
        for (const auto& item : got.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "ert_id", "ert_type", "consumption",
                                                  "block"}));
        EXPECT_EQ(got["protocol"], sent["protocol"]);
        EXPECT_EQ(got["ert_id"], sent["ert_id"]);
        EXPECT_EQ(got["ert_type"], sent["ert_type"]);
        EXPECT_EQ(got["consumption"], sent["consumption"]);
        // Found once the longest packet (IDM) and one more symbol lie behind the search window.
        const std::int64_t start = sent["start_byte"].get<std::int64_t>() / 2;
        EXPECT_EQ(got["block"], (start + kLatency) / 8192);
    }
}

// A live capture never ends: each reading must come out as soon as its block is complete,
// while standard input is still open.
TEST_F(ToolsTest, ReadingsOfALiveStreamComeOutBeforeItEnds) {
    // in carries the child's standard input and out its standard output. Each child closes the
    // ends it does not use, and the parent closes its copies of the child's ends, so end of file
    // can be seen on both sides.
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Through the shell, which replaces itself with the decoder (or its emulator).
    std::string shell = "/bin/sh", c = "-c",
                command = std::string("exec ") + QUILLABY_DECODE + " --json -";
    // The strings live in std::string because posix_spawn takes non-const char pointers.
    char* argv[] = {shell.data(), c.data(), command.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);

    // Everything up to and including the block that completes the first packet.
    const auto first = nlohmann::json::parse(lines(slurp(manifest))[0]);
    // The same block arithmetic as in JsonLinesCarryTheFieldsAndTheBlock.
    const std::int64_t block = (first["start_byte"].get<std::int64_t>() / 2 + kLatency) / 8192;
    const std::string bytes = slurp(capture);
    // Writes blocks 0 through block, (block + 1) * 16384 bytes, and then stops with the pipe still
    // open.
    const std::size_t length = static_cast<std::size_t>((block + 1) * 16384);
    ASSERT_LE(length, bytes.size());
    // write may accept fewer bytes than asked, so the loop advances by what was written.
    for (std::size_t at = 0; at < length;) {
        const ssize_t n =
            ::write(in[1], bytes.data() + at, std::min<std::size_t>(4096, length - at));
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }

    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Reads until a newline arrives, or until poll waits 60 s with no data. Standard input stays
    // open meanwhile, so a line appears only if the decoder reports without waiting for the end of
    // input.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) == 1) {
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(in[1]);
    // Standard input was closed above, so the decoder reaches the end of its input and exits, and
    // waitpid does not block forever.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    ASSERT_NE(line.find('\n'), std::string::npos) << "no reading while the stream was open";
    const auto got = nlohmann::json::parse(line.substr(0, line.find('\n')));
    EXPECT_EQ(got["ert_id"], first["ert_id"]);
    EXPECT_EQ(got["block"], block);
}

// The byte-oriented messages both ways, ids and consumptions beyond 2^31 included; the
// NetIDM layout only for the meters named.
TEST_F(ToolsTest, ScmPlusIdmAndNetIdmRoundTrip) {
    const fs::path cu8 = dir / "bytes.cu8";
    const Outcome gen = run(std::string(QUILLABY_IQGEN) +
                            " -m SCM+:2500000000:7:4000000000 -m IDM:4294967295:0x12:2147483648"
                            " -m NetIDM:123456789:8:1234567:-1:1000 --snr 20 --seed 3 -o " +
                            cu8.string() + " 2>/dev/null");
    ASSERT_EQ(gen.status, 0);
    const std::string decode = QUILLABY_DECODE;
    // Each expected reading is "protocol id consumption type" as the JSON values print. Ids and
    // consumptions at or above 2^31 show whether the values come through whole.
    const struct {
        const char* options;
        std::vector<std::string> readings;
    } cases[] = {
        {"",
         {"SCM+ 2500000000 4000000000 7", "IDM 4294967295 2147483648 18",
          "IDM 123456789 65536000 8"}},  // the net meter read in the IDM layout
        {" --netidm 1,123456789",
         {"SCM+ 2500000000 4000000000 7", "IDM 4294967295 2147483648 18",
          "NetIDM 123456789 1234567 8"}},
    };
    for (const auto& c : cases) {
        const Outcome r = run(decode + " --json" + c.options + " " + cu8.string());
        ASSERT_EQ(r.status, 0) << c.options;
        std::vector<std::string> got;
        for (const std::string& l : lines(r.out)) {
            const auto j = nlohmann::json::parse(l);
            got.push_back(j["protocol"].get<std::string>() + " " + j["ert_id"].dump() + " " +
                          j["consumption"].dump() + " " + j["ert_type"].dump());
        }
        EXPECT_EQ(got, c.readings) << c.options;
    }
    // A malformed --netidm list must fail with status 1 and print nothing to standard output; its
    // message is discarded.
    const Outcome bad = run(decode + " --netidm 12,x " + cu8.string() + " 2>/dev/null");
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.out.empty());
}

TEST_F(ToolsTest, BadInputIsReported) {
    const std::string decode = QUILLABY_DECODE;
    const fs::path errors = dir / "stderr.txt";
    // A missing input file gives status 1, no output and a "cannot open" message on standard
    // error.
    const Outcome missing =
        run(decode + " " + (dir / "absent.cu8").string() + " 2>" + errors.string());
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.out.empty());
    EXPECT_NE(slurp(errors).find("cannot open"), std::string::npos) << slurp(errors);

    // With no input argument, only a nonzero status is required.
    const Outcome usage = run(decode + " 2>" + errors.string());
    EXPECT_NE(usage.status, 0);
}

// The input ends inside a block, a few bytes after the last packet: the partial block and
// everything the decoder holds are still read, as the server reads them when its stream
// ends, and nothing is reported as dropped.
TEST_F(ToolsTest, TheEndOfTheInputIsDecodedToo) {
    const std::string decode = QUILLABY_DECODE;
    const fs::path errors = dir / "stderr.txt";
    const std::string whole = slurp(capture);
    const auto entries = lines(slurp(manifest));
    // The cases end exactly at the last packet's end, 1000 bytes later, or 1000 bytes past the
    // last whole block.
    const auto lastEnd = nlohmann::json::parse(entries.back())["end_byte"].get<std::size_t>();
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut right behind the last packet", whole.substr(0, lastEnd)},
        {"cut 1000 bytes behind it", whole.substr(0, lastEnd + 1000)},
        {"1000 bytes more than whole blocks", whole + std::string(1000, '\x80')},
    };
    for (const auto& c : cases) {
        const fs::path cut = dir / "cut.cu8";
        std::ofstream(cut, std::ios::binary | std::ios::trunc) << c.bytes;
        const Outcome r = run(decode + " --json " + cut.string() + " 2>" + errors.string());
        EXPECT_EQ(r.status, 0) << c.name;
        std::vector<std::int64_t> consumptions;
        for (const std::string& l : lines(r.out)) {
            consumptions.push_back(nlohmann::json::parse(l)["consumption"].get<std::int64_t>());
        }
        EXPECT_EQ(consumptions, (std::vector<std::int64_t>{123456, 987654, 123456, 987654}))
            << c.name;
        // Standard error must stay empty, so no packet may be reported as dropped.
        EXPECT_EQ(slurp(errors), "") << c.name;
    }
}

// Packets whose matching positions straddle a block edge used to be read twice; over ten
// thousand packets at random gaps a few dozen do. Each must come out exactly once, and none
// may be lost.
TEST(DecodeVolumeTest, TenThousandPacketsGiveTenThousandReadings) {
#ifdef QUILLABY_TEST_EMULATED
    GTEST_SKIP() << "the synthesiser's minutes of signal take about an hour under emulation; "
                    "quillaby-decode-golden shows this build decodes as the native one does";
#endif
    const fs::path dir =
        fs::temp_directory_path() / ("quillaby-decoder-volume-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string meters;
    // 50 SCM and 50 R900 meters with distinct ids. At -r 25 each, that is 2500 packets per part
    // and 10000 over four parts.
    for (int i = 0; i < 50; ++i) {
        meters += " -m scm:" + std::to_string(30000000 + i) + ":7:" + std::to_string(1000 + i);
        meters += " -m r900:" + std::to_string(1500000000 + i) + ":3:" + std::to_string(2000 + i);
    }
    // Four captures of 2,500 packets in one stream keep the generator's memory small.
    std::string generate = "(";
    // The four generator runs are joined with "; " inside one subshell, so their captures follow
    // one another through a single pipe. Each run has its own seed and manifest.
    for (int part = 0; part < 4; ++part) {
        generate += std::string(part ? "; " : "") + QUILLABY_IQGEN + meters +
                    " -r 25 --snr 18 --ppm 20 --carrier-offset 15000 --gap-min 0 --gap-max 6000"
                    " --seed " +
                    std::to_string(100 + part) + " -o - --manifest " +
                    (dir / ("manifest" + std::to_string(part))).string();
    }
    generate += ")";
    const Outcome r = run(generate + " | " + QUILLABY_DECODE + " --json -");
    ASSERT_EQ(r.status, 0);

    // Counts packets by "protocol id". Equal maps mean every meter was read exactly as often as it
    // was sent.
    std::map<std::string, int> sent, read;
    for (int part = 0; part < 4; ++part) {
        for (const std::string& l : lines(slurp(dir / ("manifest" + std::to_string(part))))) {
            const auto j = nlohmann::json::parse(l);
            ++sent[j["protocol"].get<std::string>() + " " +
                   std::to_string(j["ert_id"].get<std::int64_t>())];
        }
    }
    std::size_t readings = 0;
    for (const std::string& l : lines(r.out)) {
        const auto j = nlohmann::json::parse(l);
        ++read[j["protocol"].get<std::string>() + " " +
               std::to_string(j["ert_id"].get<std::int64_t>())];
        ++readings;
    }
    // The directory is removed before the assertions, so a failed ASSERT does not leave it behind.
    fs::remove_all(dir);
    ASSERT_EQ(sent.size(), 100u);
    EXPECT_EQ(readings, 10000u);
    EXPECT_EQ(read, sent);
}

}  // namespace
