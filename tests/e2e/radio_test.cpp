// The whole road of a reading in the running server: the fake dongle streams a synthesised
// signal, the server decodes, stores, lists and prints every packet; dongle faults end in
// the troubleshooting report or, while streaming, in exit code 1.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/server_database.h"
#include "server_fixture.h"
#include "synth.h"

namespace quillaby::testing {
namespace {

using ::testing::HasSubstr;
using Stream = Process::Stream;

struct Reading {
    std::string protocol;
    std::int64_t ertId;
    std::int64_t consumption;
    bool operator==(const Reading&) const = default;
};

// "[2024-05-01 13:45:07.123(456)] SCM ERT=50000000 consumption=123456", or none.
std::optional<Reading> parseReadingLine(const std::string& line) {
    int y, mo, d, h, mi, s, n = 0;
    char fraction[8] = {}, protocol[8] = {};
    long long ert, consumption;
    if (std::sscanf(line.c_str(),
                    "[%4d-%2d-%2d %2d:%2d:%2d.%7[0-9]] %7s ERT=%lld consumption=%lld%n", &y, &mo,
                    &d, &h, &mi, &s, fraction, protocol, &ert, &consumption, &n) != 10 ||
        static_cast<std::size_t>(n) != line.size()) {
        return std::nullopt;
    }
    const std::string f = fraction, p = protocol;
    const bool known = p == "SCM" || p == "R900" || p == "SCM+" || p == "IDM" || p == "NetIDM";
    if ((f.size() != 3 && f.size() != 6) || !known) return std::nullopt;
    return Reading{p, ert, consumption};
}

std::ostream& operator<<(std::ostream& os, const Reading& r) {
    return os << r.protocol << ' ' << r.ertId << ' ' << r.consumption;
}

// Several meters of both protocols, some back to back, written as a cu8 file.
iqgen::Signal writeSignal(const std::filesystem::path& file) {
    using iqgen::Protocol;
    std::vector<iqgen::Packet> packets = {
        {Protocol::Scm, 50000000, 7, 123456},
        {Protocol::R900, 1234567890, 42, 987654},
        {Protocol::Scm, 31, 2, 250},
        {Protocol::R900, 77, 12, 10},
        {Protocol::Scm, 50000000, 7, 123470},
        {Protocol::Scm, 12345678, 4, 1},
        {Protocol::R900, 1234567890, 42, 987655},
    };
    iqgen::SynthOptions options;
    options.snrDb = 25;
    options.carrierOffsetHz = 3000;
    options.clockPpm = 20;
    options.gapMinSamples = 0;  // back-to-back packets as well as gaps
    options.seed = 7;
    auto signal = iqgen::synthesise(packets, options);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(signal.samples.data()),
               static_cast<std::streamsize>(signal.samples.size()));
    return signal;
}

// One fake dongle; with no IQ file it streams silence.
std::map<std::string, std::string> dongleEnv(const std::filesystem::path& iq,
                                             const std::string& fault = "") {
    std::map<std::string, std::string> env = {{"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"},
                                              {"QUILLABY_FAKE_USB_RATE", "max"}};
    if (!iq.empty()) env["QUILLABY_FAKE_USB_IQ"] = iq.string();
    if (!fault.empty()) env["QUILLABY_FAKE_USB_FAULT"] = fault;
    return env;
}

TEST(Radio, EveryPacketIsStoredListedAndPrintedInOrder) {
    ServerRun run;
    const auto iq = run.dir.path() / "meters.cu8";
    const auto signal = writeSignal(iq);
    run.start({}, dongleEnv(iq));
    auto& p = *run.process;

    p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    EXPECT_EQ(p.readLine(Stream::Out), "Tuner: R820T found");
    EXPECT_EQ(p.readLine(Stream::Out),
              "Listening on 912.6 MHz — packets will appear below as meters are read.");
    EXPECT_EQ(p.readLine(Stream::Out),
              "Connect Quillaby mobile app → Viewer mode → enter http://<this-machine-ip>:" +
                  std::to_string(run.port));
    EXPECT_EQ(p.readLine(Stream::Out), "Press Ctrl+C to stop.");
    EXPECT_EQ(p.readLine(Stream::Out), "");

    // Each transmission comes out once, in the order sent.
    std::vector<Reading> printed;
    while (printed.size() < signal.manifest.size()) {
        auto line = p.readLine(Stream::Out, 20s);
        if (!line) break;
        if (line->empty() || line->starts_with("Remote tunnel off")) continue;  // tunnel stage
        const auto r = parseReadingLine(*line);
        ASSERT_TRUE(r) << *line;
        printed.push_back(*r);
    }
    std::vector<Reading> sent;
    for (const auto& e : signal.manifest) {
        sent.push_back({std::string(iqgen::protocolName(e.packet.protocol)), e.packet.ertId,
                        e.packet.consumption});
    }
    EXPECT_EQ(printed, sent);

    const auto recent = httpRequest(run.port, "GET", "/api/recent");
    EXPECT_EQ(recent.status, 200);
    EXPECT_THAT(recent.body,
                HasSubstr("{\"ert_id\":1234567890,\"msg_type\":\"R900\",\"consumption\":987655,"));

    p.signal(SIGINT);
    EXPECT_EQ(p.readUntil(Stream::Out, "Shutting down...").back(), "Shutting down...");
    ASSERT_EQ(p.wait(20s), 0);
    EXPECT_EQ(p.drain(Stream::Err), "");

    db::ServerDatabase database((run.dir.path() / "test.db").string());
    database.open();
    const auto meters = database.allMeters();
    ASSERT_EQ(meters.size(), 5u);
    EXPECT_EQ(meters[0].ertId, 50000000);
    EXPECT_EQ(meters[0].kind, "electric");
    EXPECT_EQ(meters[0].protocol, "SCM");
    const auto id = database.getMeterIdByErtId(1234567890);
    ASSERT_TRUE(id);
    const auto rows = database.recentReadings(*id, -1);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.front().consumption, 987655);
    EXPECT_EQ(rows.back().consumption, 987654);
}

// Reading lines until `count` distinct consecutive readings have come (a transmission found
// on both sides of a decoder-block edge prints twice in a row) or the output stalls.
std::vector<Reading> readReadings(Process& p, std::size_t count) {
    std::vector<Reading> printed;
    while (printed.size() < count) {
        auto line = p.readLine(Stream::Out, 20s);
        if (!line) break;
        if (line->empty() || line->starts_with("Remote tunnel off")) continue;  // tunnel stage
        const auto r = parseReadingLine(*line);
        EXPECT_TRUE(r) << *line;
        if (!r) break;
        if (printed.empty() || !(printed.back() == *r)) printed.push_back(*r);
    }
    return printed;
}

// All five messages through the whole server, ids and consumptions of 2^31 and more among
// them, one meter set as a net meter before the start.
TEST(Radio, AllFiveMessagesAreStoredListedAndPrinted) {
    using iqgen::Protocol;
    ServerRun run;
    const std::string dbPath = (run.dir.path() / "test.db").string();
    {
        db::ServerDatabase database(dbPath);
        database.open();
        database.setSetting("netidm_meters", "17, 4000000001");
    }
    iqgen::Packet net{Protocol::NetIdm, 4000000001, 0x08, 3000000000};
    net.generation = 0xABCDEF;
    const std::vector<iqgen::Packet> packets = {
        {Protocol::Scm, 50000000, 7, 123456},
        {Protocol::ScmPlus, 2147483648, 0x07, 4294967295},
        {Protocol::Idm, 4294967295, 0x12, 2147483649},
        net,
        {Protocol::R900, 1234567890, 42, 987654},
        {Protocol::ScmPlus, 2147483648, 0x07, 5},
    };
    iqgen::SynthOptions options;
    options.snrDb = 25;
    options.carrierOffsetHz = -4000;
    options.clockPpm = 15;
    options.gapMinSamples = 0;
    options.gapMaxSamples = 6000;
    options.seed = 8;
    const auto signal = iqgen::synthesise(packets, options);
    const auto iq = run.dir.path() / "meters.cu8";
    std::ofstream(iq, std::ios::binary)
        .write(reinterpret_cast<const char*>(signal.samples.data()),
               static_cast<std::streamsize>(signal.samples.size()));

    run.start({}, dongleEnv(iq));
    auto& p = *run.process;
    p.readUntil(Stream::Out, "Press Ctrl+C to stop.");
    const std::vector<Reading> printed = readReadings(p, packets.size());
    const std::vector<Reading> sent = {
        {"SCM", 50000000, 123456},       {"SCM+", 2147483648, 4294967295},
        {"IDM", 4294967295, 2147483649}, {"NetIDM", 4000000001, 3000000000},
        {"R900", 1234567890, 987654},    {"SCM+", 2147483648, 5},
    };
    EXPECT_EQ(printed, sent);

    const auto recent = httpRequest(run.port, "GET", "/api/recent");
    EXPECT_THAT(recent.body, HasSubstr("{\"ert_id\":4000000001,\"msg_type\":\"NetIDM\","
                                       "\"consumption\":3000000000,"));
    EXPECT_THAT(recent.body, HasSubstr("{\"ert_id\":4294967295,\"msg_type\":\"IDM\","
                                       "\"consumption\":2147483649,"));
    // Readings are stored in groups of up to a second: wait for the last one to land.
    auto meters = httpRequest(run.port, "GET", "/api/meters");
    for (int i = 0; i < 100 && meters.body.find("\"ert_id\":1234567890") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(50ms);
        meters = httpRequest(run.port, "GET", "/api/meters");
    }
    EXPECT_THAT(meters.body, HasSubstr("\"ert_id\":2147483648,"));
    EXPECT_THAT(meters.body, HasSubstr("\"kind\":\"gas\",\"protocol\":\"IDM\""));
    const auto readings = httpRequest(run.port, "GET", "/api/meters/2147483648/readings");
    EXPECT_EQ(readings.status, 200);
    EXPECT_THAT(readings.body, HasSubstr("\"consumption\":4294967295,"));
    EXPECT_THAT(readings.body, HasSubstr("\"protocol\":\"SCM+\""));

    p.signal(SIGINT);
    ASSERT_EQ(p.wait(20s), 0);
    // At full speed the fake dongle's silence after the capture outruns the decoder, which
    // then drops blocks and reports them, once a period (more than once on a slow machine);
    // nothing else may be reported.
    std::string errors = p.drain(Stream::Err);
    while (errors.starts_with("Decoder fell behind: ")) errors.erase(0, errors.find('\n') + 1);
    EXPECT_EQ(errors, "");

    db::ServerDatabase database(dbPath);
    database.open();
    const struct {
        std::int64_t ertId;
        const char* kind;
        const char* protocol;
    } expected[] = {{50000000, "electric", "SCM"},
                    {2147483648, "electric", "SCM+"},
                    {4294967295, "gas", "IDM"},
                    {4000000001, "electric", "NetIDM"},
                    {1234567890, "unknown", "R900"}};
    const auto stored = database.allMeters();
    ASSERT_EQ(stored.size(), std::size(expected));
    for (const auto& e : expected) {
        const auto m = std::find_if(stored.begin(), stored.end(),
                                    [&](const db::MeterRecord& r) { return r.ertId == e.ertId; });
        ASSERT_NE(m, stored.end()) << e.ertId;
        EXPECT_EQ(m->kind, e.kind) << e.ertId;
        EXPECT_EQ(m->protocol, e.protocol) << e.ertId;
    }
    const auto netId = database.getMeterIdByErtId(4000000001);
    ASSERT_TRUE(netId);
    db::Statement st(database.connection(),
                     "SELECT g.generation FROM readings r JOIN reading_generation g ON "
                     "g.reading_id = r.id WHERE r.meter_id = ?");
    st.bindAll(*netId);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column(0).getInt64(), 0xABCDEF);
    // Only the net meter's readings carry a generation register.
    db::Statement others(database.connection(),
                         "SELECT COUNT(*) FROM reading_generation g JOIN readings r ON "
                         "g.reading_id = r.id WHERE r.meter_id != ?");
    others.bindAll(*netId);
    ASSERT_TRUE(others.step());
    EXPECT_EQ(others.column(0).getInt64(), 0);
}

// The stream dies (the dongle is unplugged after some transfers, or already on the first
// submission): the error is printed and the process ends with 1, without the shutdown.
TEST(Radio, AStreamErrorEndsTheProcessWithOne) {
    const struct {
        const char* fault;
        const char* error;
    } cases[] = {
        {"nodevice:40", "IQ stream error: Bulk read ended: 5 (error_5) — check dongle connection"},
        {"submit:1:-4",
         "IQ stream error: Bulk read ended: -4 (LIBUSB_ERROR_NO_DEVICE) — check dongle connection"},
    };
    for (const auto& c : cases) {
        ServerRun run;
        const auto iq = run.dir.path() / "meters.cu8";
        writeSignal(iq);
        run.start({}, dongleEnv(iq, c.fault));
        auto& p = *run.process;
        const auto err = p.readUntil(Stream::Err, "IQ stream error: ", 20s, true);
        EXPECT_EQ(err.back(), c.error);
        EXPECT_EQ(p.wait(20s), 1) << c.fault;
        EXPECT_THAT(p.drain(Stream::Out), ::testing::Not(HasSubstr("Shutting down...")));
    }
}

// The dongle is unplugged right behind a packet: the packet was still in the decoder's
// history, waiting for samples that never came, and is read, printed and stored before the
// process ends with 1.
TEST(Radio, APacketJustBeforeAnUnplugIsStillStored) {
    // The unplug comes after whole sample blocks (four transfers each), so every byte before
    // it reaches the decoder; the packet's last chip is 50 samples before it.
    constexpr std::int64_t kBlockSamples = 32768;
    const iqgen::Packet packet{iqgen::Protocol::Scm, 24682468, 7, 13579};
    iqgen::SynthOptions options;
    options.snrDb = 25;
    options.seed = 8;
    options.tailSamples = 50;
    options.wholeBlockSamples = 0;
    const std::int64_t length =
        static_cast<std::int64_t>(iqgen::synthesise({packet}, options).samples.size() / 2);
    options.leadSamples += (kBlockSamples - length % kBlockSamples) % kBlockSamples;
    const auto signal = iqgen::synthesise({packet}, options);
    const std::int64_t samples = static_cast<std::int64_t>(signal.samples.size() / 2);
    ASSERT_EQ(samples % kBlockSamples, 0);
    ASSERT_EQ(signal.manifest.back().endSample + 50, samples);

    ServerRun run;
    const auto iq = run.dir.path() / "meters.cu8";
    std::ofstream(iq, std::ios::binary)
        .write(reinterpret_cast<const char*>(signal.samples.data()),
               static_cast<std::streamsize>(signal.samples.size()));
    const auto transfers = samples * 2 / 16384;
    run.start({}, dongleEnv(iq, "nodevice:" + std::to_string(transfers)));
    auto& p = *run.process;
    p.readUntil(Stream::Err, "IQ stream error: ", 20s, true);
    EXPECT_EQ(p.wait(20s), 1);
    const std::string out = p.drain(Stream::Out);
    EXPECT_THAT(out, HasSubstr("SCM ERT=24682468 consumption=13579\n"));

    db::ServerDatabase database((run.dir.path() / "test.db").string());
    database.open();
    const auto id = database.getMeterIdByErtId(24682468);
    ASSERT_TRUE(id);
    const auto rows = database.recentReadings(*id, -1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().consumption, 13579);
}

struct RadioFailureCase {
    std::string name;
    std::string fault;
    std::vector<std::string> errorLines;  // what follows "RTL-SDR error: "
};

void PrintTo(const RadioFailureCase& c, std::ostream* os) {
    *os << c.fault;
}

class RadioFailure : public ::testing::TestWithParam<RadioFailureCase> {};

TEST_P(RadioFailure, ReportsTheLibusbMessageAndKeepsServing) {
    const auto& c = GetParam();
    ServerRun run;
    run.start({}, dongleEnv({}, c.fault));
    auto& p = *run.process;
    p.readUntil(Stream::Err, "", 10s);
    const auto report = p.readUntil(Stream::Err, "Troubleshooting:");
    std::vector<std::string> expected = c.errorLines;
    expected[0] = "RTL-SDR error: " + expected[0];
    expected.push_back("");
    expected.push_back("Troubleshooting:");
    EXPECT_EQ(report, expected);
    p.readUntil(Stream::Err, "API is still running on port " + std::to_string(run.port) +
                                 " with existing database data.");
    EXPECT_EQ(httpRequest(run.port, "GET", "/api/health").status, 200);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RadioFailure,
    ::testing::Values(
        RadioFailureCase{
            "OpenRefused",
            "open:-3",
            {"libusb_open failed: -3 (LIBUSB_ERROR_ACCESS)", "Try: sudo rmmod dvb_usb_rtl28xxu",
             "Or add udev rule: echo 'SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0bda\", "
             "MODE=\"0666\"' | sudo tee /etc/udev/rules.d/99-rtlsdr.rules && sudo udevadm "
             "control --reload"}},
        RadioFailureCase{"ClaimRefused",
                         "claim:-6",
                         {"libusb_claim_interface failed: -6 (LIBUSB_ERROR_BUSY)",
                          "Run: sudo rmmod dvb_usb_rtl28xxu rtl2832"}},
        RadioFailureCase{
            "ControlTransferFails", "control:3:-1", {"controlWrite failed: -1 (LIBUSB_ERROR_IO)"}},
        RadioFailureCase{"InitFails", "init:-99", {"libusb_init failed: -99"}}),
    [](const ::testing::TestParamInfo<RadioFailureCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quillaby::testing
