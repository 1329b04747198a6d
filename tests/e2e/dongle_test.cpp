// The dongle a household has, in the running server on the fake dongle: each tuner it may
// carry named at start (only the R820T programmed), the radio alert and the status saying the
// same, several dongles listed and chosen among, and how strongly each meter is heard.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/server_database.h"
#include "server_fixture.h"
#include "synth.h"

namespace quillaby::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using Stream = Process::Stream;

const std::string kTail =
    ": this server drives the R820T/R820T2 tuner only; see \"Supported dongles\" in the README";

std::vector<std::string> lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

// Polls a JSON route until `ready` holds of its answer; the last answer either way.
Json pollJson(int port, const std::string& target, const std::function<bool(const Json&)>& ready,
              std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json last;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto r = httpRequest(port, "GET", target);
        if (r.status == 200) {
            last = Json::parse(r.body);
            if (ready(last)) break;
        }
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

struct TunerCase {
    const char* fake;
    const char* name;  // in the status; empty for none
    std::string line;
};

void PrintTo(const TunerCase& c, std::ostream* os) {
    *os << c.fake;
}

class UnsupportedTuner : public ::testing::TestWithParam<TunerCase> {};

// One line says what the dongle carries and what to do; the radio alert and /api/status say
// the same; nothing but identification reaches the tuner; the stored data is still served.
TEST_P(UnsupportedTuner, IsNamedInOneLineAndNothingIsProgrammed) {
    const TunerCase& c = GetParam();
    ServerRun run;
    const auto log = run.dir.path() / "usb.log";
    run.start({}, {{"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"},
                   {"QUILLABY_FAKE_USB_TUNER", c.fake},
                   {"QUILLABY_FAKE_USB_LOG", log.string()}});
    auto& p = *run.process;
    p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    const auto err = p.readUntil(Stream::Err, "API is still running on port ", 10s, true);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[err.size() - 2], c.line);
    EXPECT_EQ(err.back(), "API is still running on port " + std::to_string(run.port) +
                              " with existing database data.");

    const auto answer = httpRequest(run.port, "GET", "/api/status");
    ASSERT_EQ(answer.status, 200);
    const Json status = Json::parse(answer.body);
    EXPECT_EQ(status["radio"]["state"], "failed");
    EXPECT_EQ(status["radio"]["error"], c.line);
    EXPECT_EQ(status["radio"]["tuner"], *c.name ? Json(c.name) : Json(nullptr));
    const Json alerts =
        pollJson(run.port, "/api/alerts", [](const Json& j) { return !j["alerts"].empty(); });
    ASSERT_EQ(alerts["alerts"].size(), 1u) << alerts.dump();
    EXPECT_EQ(alerts["alerts"][0]["kind"], "radio");
    EXPECT_EQ(alerts["alerts"][0]["message"], c.line);

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
    // Only register numbers went over the I2C bus (writes of one byte): no tuner register
    // was given a value, and the demodulator was never tuned.
    for (const std::string& l : lines(log)) {
        if (!l.starts_with("control 40 00 ")) continue;
        if (l.find(" 0610 ") != std::string::npos) {
            EXPECT_THAT(l, ::testing::MatchesRegex("control 40 00 00.. 0610 .. timeout 1000"));
        }
        EXPECT_THAT(l, ::testing::Not(HasSubstr("1920 0011 38"))) << "frequency written: " << l;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, UnsupportedTuner,
    ::testing::Values(TunerCase{"r828d", "R828D",
                                "Tuner: R828D found (for example an RTL-SDR Blog V4)" + kTail},
                      TunerCase{"e4000", "E4000", "Tuner: E4000 found" + kTail},
                      TunerCase{"fc0012", "FC0012", "Tuner: FC0012 found" + kTail},
                      TunerCase{"fc0013", "FC0013", "Tuner: FC0013 found" + kTail},
                      TunerCase{"fc2580", "FC2580", "Tuner: FC2580 found" + kTail},
                      TunerCase{"none", "", "Tuner: none of the known tuners answered" + kTail}),
    [](const ::testing::TestParamInfo<TunerCase>& param) { return std::string(param.param.fake); });

std::map<std::string, std::string> twoDongles(const std::filesystem::path& log) {
    return {{"QUILLABY_FAKE_USB_DEVICES", "0bda:2838:00000001,0bda:2832:00000002"},
            {"QUILLABY_FAKE_USB_LOG", log.string()}};
}

// The dongle claimed: the one opened last before the claim, as the fake logs it.
std::string claimed(const std::filesystem::path& log) {
    std::string opened;
    for (const std::string& l : lines(log)) {
        if (l.starts_with("libusb_open ")) opened = l.substr(12);
        if (l == "libusb_claim_interface 0") return opened;
    }
    return "";
}

TEST(SeveralDongles, WithNoneChosenTheFirstIsUsedAndEachIsListed) {
    ServerRun run;
    const auto log = run.dir.path() / "usb.log";
    run.start({}, twoDongles(log));
    auto& p = *run.process;
    p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    EXPECT_EQ(p.readLine(Stream::Out),
              "Found 2 RTL-SDR dongles, using #1: #1 bus 1 address 2 serial 00000001 tuner R820T; "
              "#2 bus 1 address 3 serial 00000002 tuner R820T (choose one with --device SERIAL "
              "or --device #N)");
    EXPECT_EQ(p.readLine(Stream::Out), "Tuner: R820T found");
    p.readUntil(Stream::Out, "Press Ctrl+C to stop.");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(claimed(log), "0bda:2838 00000001");
}

// By serial on the command line, by place in the environment: the one chosen is claimed and
// nothing is listed.
TEST(SeveralDongles, TheChosenOneIsUsed) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {{{"--device", "00000002"}, {}}, {{}, {{"QUILLABY_DEVICE", "#2"}}}};
    for (const Case& c : cases) {
        ServerRun run;
        const auto log = run.dir.path() / "usb.log";
        auto env = twoDongles(log);
        env.insert(c.env.begin(), c.env.end());
        run.start(c.args, env);
        auto& p = *run.process;
        p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
        EXPECT_EQ(p.readLine(Stream::Out), "Tuner: R820T found");
        EXPECT_EQ(p.readLine(Stream::Out),
                  "Listening on 912.6 MHz — packets will appear below as meters are read.");
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(10s), 0);
        EXPECT_EQ(claimed(log), "0bda:2832 00000002");
    }
}

// A chosen dongle that is missing is no dongle: the report names it and what is attached.
TEST(SeveralDongles, AChosenDongleThatIsMissingIsReported) {
    ServerRun run;
    run.start({"--device", "00000003"}, twoDongles(run.dir.path() / "usb.log"));
    auto& p = *run.process;
    p.readUntil(Stream::Err, "", 10s);
    const auto report = p.readUntil(Stream::Err, "API is still running on port ", 10s, true);
    ASSERT_GE(report.size(), 5u);
    EXPECT_EQ(report[0],
              "RTL-SDR error: No RTL-SDR dongle with serial 00000003 found (VID=0x0BDA). Is it "
              "plugged in?");
    EXPECT_EQ(report[1], "Attached: #1 serial 00000001, #2 serial 00000002");
    EXPECT_EQ(report[3], "Troubleshooting:");
    EXPECT_EQ(report[4],
              "  1. Ensure the RTL-SDR dongle with serial 00000003 is plugged in (VID=0x0BDA), or "
              "choose another with --device");
    EXPECT_EQ(httpRequest(run.port, "GET", "/api/health").status, 200);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
}

TEST(SeveralDongles, AnInvalidChoiceIsAnError) {
    ServerRun run;
    run.start({"--device", "#0"});
    EXPECT_EQ(run.process->readLine(Stream::Err),
              "Error: invalid device '#0': give the dongle's serial, or #N for the Nth dongle "
              "(from #1)");
    EXPECT_EQ(run.process->wait(10s), 1);
}

// How strongly the household's meter is heard reaches /api/status from the decoder.
TEST(SignalStrength, TheHouseholdsMetersAreInTheStatus) {
    ServerRun run;
    const auto iq = run.dir.path() / "meters.cu8";
    iqgen::SynthOptions o;
    o.snrDb = 18;
    o.seed = 3;
    const auto signal = iqgen::synthesise({{iqgen::Protocol::Scm, 50000000, 7, 123456},
                                           {iqgen::Protocol::Scm, 60000000, 7, 10},
                                           {iqgen::Protocol::Scm, 50000000, 7, 123460}},
                                          o);
    std::ofstream(iq, std::ios::binary)
        .write(reinterpret_cast<const char*>(signal.samples.data()),
               static_cast<std::streamsize>(signal.samples.size()));
    // Registered before the start and listed: the household's from the first evaluation on.
    {
        db::ServerDatabase database((run.dir.path() / "test.db").string());
        database.open();
        database.insertReading(50000000, 7, "SCM", 123000);
    }
    run.start({}, {{"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"},
                   {"QUILLABY_FAKE_USB_IQ", iq.string()},
                   {"QUILLABY_MQTT_METERS", "50000000"}});
    run.process->readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    const Json status = pollJson(run.port, "/api/status", [](const Json& j) {
        return j["radio"]["meters"].size() == 1 && !j["radio"]["meters"][0]["signal_db"].is_null();
    });
    ASSERT_EQ(status["radio"]["meters"].size(), 1u) << status.dump();
    const Json& m = status["radio"]["meters"][0];
    EXPECT_EQ(m["ert_id"], 50000000);
    EXPECT_EQ(status["radio"]["tuner"], "R820T");
    // The synthesiser's 18 dB, as the decoder estimates it.
    EXPECT_NEAR(m["signal_db"].get<double>(), 18.0, 2.0);
    EXPECT_NEAR(m["signal_median_db"].get<double>(), 18.0, 2.0);
    run.process->signal(SIGTERM);
    EXPECT_EQ(run.process->wait(10s), 0);
}

}  // namespace
}  // namespace quillaby::testing
