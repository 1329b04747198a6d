// The bridge against the fake dongle library, configured through its environment.
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "radio/linux_usb.h"
#include "radio/rtl2832u.h"

namespace quillaby::radio {
namespace {

using namespace std::chrono_literals;

// Splits on every separator and keeps empty pieces: "a,,b" gives three parts and "" gives one
// empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Every variable the fake library reads. SetUp and TearDown clear them all, so one test's devices,
// faults or scripts never reach another.
const char* const kFakeVariables[] = {"QUILLABY_FAKE_USB_DEVICES", "QUILLABY_FAKE_USB_LOG",
                                      "QUILLABY_FAKE_USB_IQ",      "QUILLABY_FAKE_USB_RATE",
                                      "QUILLABY_FAKE_USB_FAULT",   "QUILLABY_FAKE_USB_BULK",
                                      "QUILLABY_FAKE_USB_TUNER"};

// Exposes the protected _handleMessage so reader messages can be fed in directly, and keeps the
// base constructors.
class TestBridge : public LinuxUsbBridge {
  public:
    using LinuxUsbBridge::_handleMessage;
    using LinuxUsbBridge::LinuxUsbBridge;
};

struct Events {
    std::vector<std::size_t> blockSizes;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> errors;
    int ends = 0;
    // BlocksAndErrors pushes "stopped" itself after stopStream completes, so this list can show
    // that no block arrived after it.
    std::vector<std::string> order;  // "block", "error", "stopped", "end"

    IqStream::Handlers handlers() {
        return {
            [this](SampleBlockPtr b) {
                blockSizes.push_back(b->size());
                bytes.insert(bytes.end(), b->begin(), b->end());
                order.push_back("block");
            },
            [this](const std::string& e) {
                errors.push_back(e);
                order.push_back("error");
            },
            [this] {
                ++ends;
                order.push_back("end");
            },
        };
    }
};

class UsbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* v : kFakeVariables) unsetenv(v);
        // mkdtemp replaces the XXXXXX in place, so pattern then names the new directory.
        char pattern[] = "/tmp/quillaby-usb-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        logPath = dir + "/usb.log";
        // The fake writes one line per library call to this file, and the tests compare those
        // lines.
        setenv("QUILLABY_FAKE_USB_LOG", logPath.c_str(), 1);
    }
    void TearDown() override {
        for (auto* v : kFakeVariables) unsetenv(v);
        std::remove(logPath.c_str());
        std::remove((dir + "/iq.cu8").c_str());
        // rmdir only removes an empty directory, hence the two files removed before it.
        rmdir(dir.c_str());
    }

    // Defaults to the fake library's build path; a test passes another path to provoke loader
    // failures.
    std::unique_ptr<TestBridge> bridge(const char* library = QUILLABY_FAKE_LIBUSB_PATH) {
        return std::make_unique<TestBridge>(io.get_executor(), library);
    }

    // Reads the fake's log afresh on each call; a missing file gives an empty list.
    std::vector<std::string> logLines() {
        std::ifstream in(logPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Runs the loop until pred holds; false after ten seconds.
    template <typename Pred>
    bool pumpUntil(Pred pred) {
        // Releasing the previous guard left the context stopped.
        if (io.stopped()) io.restart();
        // The guard keeps run_one_for from returning at once when no handler is queued. The loop
        // therefore waits in 10 ms steps and checks pred and the deadline between them.
        auto guard = boost::asio::make_work_guard(io);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.run_one_for(10ms);
        }
        return true;
    }

    void run(awaitable<void> op) {
        std::exception_ptr error;
        bool done = false;
        // The completion handler only records the outcome; the exception is rethrown after pumping
        // so it surfaces in the test body.
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        // An ASSERT inside a void helper only returns from run; the calling test goes on.
        ASSERT_TRUE(pumpUntil([&] { return done; })) << "operation did not finish";
        if (error) std::rethrow_exception(error);
    }

    // A recognisable byte sequence with no short period.
    std::vector<std::uint8_t> writeIq(std::size_t size) {
        std::vector<std::uint8_t> data(size);
        std::uint32_t x = 12345;
        for (auto& b : data) {
            // A linear congruential step; bits 16 to 23 of the state become each byte.
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(x >> 16);
        }
        std::ofstream(dir + "/iq.cu8", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
        // Points the fake at this file as the data its bulk transfers return, so received bytes
        // can be compared with it.
        setenv("QUILLABY_FAKE_USB_IQ", (dir + "/iq.cu8").c_str(), 1);
        return data;
    }

    boost::asio::io_context io;
    std::string dir, logPath;
};

TEST(UsbErrStr, NamesCodes) {
    // Codes -1 to -7 and -99 get names; the other values listed, positive, zero or negative, come
    // out as "error_" followed by the number.
    const std::pair<int, const char*> cases[] = {
        {-1, "LIBUSB_ERROR_IO"},
        {-2, "LIBUSB_ERROR_INVALID_PARAM"},
        {-3, "LIBUSB_ERROR_ACCESS"},
        {-4, "LIBUSB_ERROR_NO_DEVICE"},
        {-5, "LIBUSB_ERROR_NOT_FOUND"},
        {-6, "LIBUSB_ERROR_BUSY"},
        {-7, "LIBUSB_ERROR_TIMEOUT"},
        {-99, "LIBUSB_ERROR_OTHER"},
        {-8, "error_-8"},
        {-9, "error_-9"},
        {-12, "error_-12"},
        {0, "error_0"},
        {5, "error_5"},
        {3, "error_3"},
    };
    for (auto [code, name] : cases) EXPECT_EQ(LinuxUsbBridge::_errStr(code), name) << code;
}

// Every way open can end, with the libusb calls of open and of two closes after it.
TEST_F(UsbTest, OpenOutcomesAndWhatCloseReleases) {
    // Open fails with this one text whether no device is listed, none matches, or the only match's
    // descriptor cannot be read.
    const std::string noDongle = "No RTL-SDR dongle found (VID=0x0BDA). Is it plugged in?";
    const std::vector<std::string> listing = {"libusb_init", "libusb_get_device_list"};
    // Prefixes the two calls every case makes first, init and the device list; only the init
    // failure case does not use it.
    auto lines = [&](std::vector<std::string> tail) {
        auto all = listing;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    struct Case {
        const char* name;
        const char* devices;  // nullptr: the fake's default
        const char* fault;
        std::string message;  // empty: open succeeds
        std::vector<std::string> log;
    };
    // After a failed init, only libusb_init is logged and there is no libusb_exit. After a failed
    // claim, the device is closed without a release. A successful open sets auto-detach of the
    // kernel driver before claiming interface 0.
    const Case cases[] = {
        {"default device", nullptr, "", "",
         lines({"libusb_open 0bda:2838", "libusb_free_device_list 1",
                "libusb_set_auto_detach_kernel_driver 1", "libusb_claim_interface 0",
                "libusb_release_interface 0", "libusb_close", "libusb_exit"})},
        {"init refused", nullptr, "init:-99", "libusb_init failed: -99", {"libusb_init"}},
        {"list unreadable", nullptr, "devlist:-1", "libusb_get_device_list: -1",
         lines({"libusb_exit"})},
        {"no device", "", "", noDongle, lines({"libusb_free_device_list 1", "libusb_exit"})},
        {"other product", "0bda:2839", "", noDongle,
         lines({"libusb_free_device_list 1", "libusb_exit"})},
        {"other vendor", "1234:2838", "", noDongle,
         lines({"libusb_free_device_list 1", "libusb_exit"})},
        {"descriptor unreadable", "0bda:2838", "descriptor:0", noDongle,
         lines({"libusb_free_device_list 1", "libusb_exit"})},
        {"open refused", nullptr, "open:-3",
         "libusb_open failed: -3 (LIBUSB_ERROR_ACCESS)\n"
         "Try: sudo rmmod dvb_usb_rtl28xxu\n"
         "Or add udev rule: echo 'SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0bda\", MODE=\"0666\"' | "
         "sudo tee /etc/udev/rules.d/99-rtlsdr.rules && sudo udevadm control --reload",
         lines({"libusb_open 0bda:2838", "libusb_free_device_list 1", "libusb_exit"})},
        {"claim refused", nullptr, "claim:-6",
         "libusb_claim_interface failed: -6 (LIBUSB_ERROR_BUSY)\n"
         "Run: sudo rmmod dvb_usb_rtl28xxu rtl2832",
         lines({"libusb_open 0bda:2838", "libusb_free_device_list 1",
                "libusb_set_auto_detach_kernel_driver 1", "libusb_claim_interface 0",
                "libusb_close", "libusb_exit"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty log, so the comparison covers only its own calls.
        std::remove(logPath.c_str());
        if (c.devices)
            setenv("QUILLABY_FAKE_USB_DEVICES", c.devices, 1);
        else
            unsetenv("QUILLABY_FAKE_USB_DEVICES");
        setenv("QUILLABY_FAKE_USB_FAULT", c.fault, 1);

        auto b = bridge();
        Events events;
        b->iqStream().subscribe(events.handlers());
        std::string message;
        try {
            b->open();
        } catch (const UsbError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        run(b->close());
        // The second close adds no lines: the expected log is the same as for a single close.
        run(b->close());
        EXPECT_EQ(logLines(), c.log);
        // The stream reports its end exactly once per bridge, whether open succeeded or not and
        // despite the two closes.
        EXPECT_EQ(events.ends, 1);
    }
}

TEST_F(UsbTest, OpensTheFirstAcceptedDeviceInListOrder) {
    struct Case {
        const char* devices;
        const char* fault;
        const char* opened;
    };
    // Vendor 0bda with products 2838, 2832, 2820, 2831, 2833, 2837, 2840 and 2841 is accepted,
    // while 9999 and vendor 1d50 are skipped. The first accepted device in list order is opened.
    // With descriptor:0 the first device's descriptor cannot be read, so 0bda:2832 is opened
    // instead.
    const Case cases[] = {
        {"0bda:2838,0bda:2832", "", "0bda:2838"},
        {"0bda:2832,0bda:2838", "", "0bda:2832"},
        {"0bda:9999,0bda:2820", "", "0bda:2820"},
        {"1d50:2838,0bda:2831", "", "0bda:2831"},
        {"0bda:2833", "", "0bda:2833"},
        {"0bda:2837", "", "0bda:2837"},
        {"0bda:2840", "", "0bda:2840"},
        {"0bda:2841", "", "0bda:2841"},
        {"0bda:2838,0bda:2832", "descriptor:0", "0bda:2832"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devices);
        std::remove(logPath.c_str());
        setenv("QUILLABY_FAKE_USB_DEVICES", c.devices, 1);
        setenv("QUILLABY_FAKE_USB_FAULT", c.fault, 1);
        auto b = bridge();
        EXPECT_NO_THROW(b->open());
        run(b->close());
        auto log = logLines();
        ASSERT_GE(log.size(), 3u);
        // log[0] and log[1] are init and the device list, so log[2] is the first open.
        EXPECT_EQ(log[2], std::string("libusb_open ") + c.opened);
    }
}

// Several dongles: chosen by serial or by place, listed with what tells them apart; a chosen
// one that is missing is no dongle, and the message names it and what is attached.
TEST_F(UsbTest, ChoosesAmongSeveralDongles) {
    struct Case {
        const char* name;
        const char* devices;
        const char* choice;
        const char* fault;
        std::size_t opened;                // 0: none
        std::string message;               // when none
        std::vector<std::string> serials;  // as listed; "-" for none
    };
    // A device is written vid:pid or vid:pid:serial. Choosing by place reads no serials, so they
    // are listed as "-". With a serial choice each dongle is opened to read its serial, so an open
    // fault leaves the serial unreadable and the choice unmatched.
    const Case cases[] = {
        {"none chosen: the first", "0bda:2838:AAA,0bda:2838:BBB", "", "", 1, "", {"AAA", "BBB"}},
        {"by serial", "0bda:2838:AAA,0bda:2838:BBB", "BBB", "", 2, "", {"AAA", "BBB"}},
        {"by place", "0bda:2838:AAA,0bda:2838:BBB", "#2", "", 2, "", {"-", "-"}},
        {"the same serial twice: the first",
         "0bda:2838:00000001,0bda:2832:00000001",
         "00000001",
         "",
         1,
         "",
         {"00000001", "00000001"}},
        {"a dongle without serial", "0bda:2838,0bda:2838:BBB", "BBB", "", 2, "", {"-", "BBB"}},
        {"serial missing",
         "0bda:2838:AAA,0bda:2838:BBB",
         "CCC",
         "",
         0,
         "No RTL-SDR dongle with serial CCC found (VID=0x0BDA). Is it plugged in?\n"
         "Attached: #1 serial AAA, #2 serial BBB",
         {"AAA", "BBB"}},
        {"place missing",
         "0bda:2838:AAA,0bda:2838:BBB",
         "#3",
         "",
         0,
         "No RTL-SDR dongle #3 found (VID=0x0BDA). Is it plugged in?\nAttached: #1, #2",
         {"-", "-"}},
        {"serial chosen, none attached",
         "",
         "AAA",
         "",
         0,
         "No RTL-SDR dongle with serial AAA found (VID=0x0BDA). Is it plugged in?",
         {}},
        {"serials unreadable",
         "0bda:2838:AAA",
         "AAA",
         "open:-3",
         0,
         "No RTL-SDR dongle with serial AAA found (VID=0x0BDA). Is it plugged in?\n"
         "Attached: #1 (serial unreadable: libusb_open failed: -3 (LIBUSB_ERROR_ACCESS))",
         {"-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(logPath.c_str());
        setenv("QUILLABY_FAKE_USB_DEVICES", c.devices, 1);
        setenv("QUILLABY_FAKE_USB_FAULT", c.fault, 1);
        // An empty choice text is valid and picks the first dongle.
        auto choice = parseDeviceChoice(c.choice, nullptr);
        ASSERT_TRUE(choice);
        TestBridge b(io.get_executor(), QUILLABY_FAKE_LIBUSB_PATH,
                     LinuxUsbBridge::kDefaultMaxBlocks, *choice);
        std::string message;
        try {
            b.open();
        } catch (const UsbError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        // openedPosition counts from 1, and is 0 when nothing was opened.
        EXPECT_EQ(b.openedPosition(), c.opened);
        std::vector<std::string> serials;
        for (const DongleInfo& d : b.dongles()) {
            serials.push_back(d.serial.value_or("-"));
            // Bus 1, addresses from 2 in list order, as the fake numbers them.
            EXPECT_EQ(d.bus, 1);
            // Position 1 has address 2, position 2 has address 3.
            EXPECT_EQ(d.address, static_cast<int>(d.position) + 1);
        }
        EXPECT_EQ(serials, c.serials);
        run(b.close());
        // A failed open claims nothing, so there is no claim line to check.
        if (c.opened == 0) continue;
        // The device claimed is the one chosen: the last open before the claim.
        const auto log = logLines();
        const auto claim = std::find(log.begin(), log.end(), "libusb_claim_interface 0");
        ASSERT_NE(claim, log.end());
        // Searches backwards from the claim for the nearest libusb_open, because serial lookups
        // open other dongles before the chosen one is opened for good.
        const auto open =
            std::find_if(std::make_reverse_iterator(claim), log.rend(),
                         [](const std::string& l) { return l.starts_with("libusb_open"); });
        ASSERT_NE(open, log.rend());
        // The first nine characters are vid:pid and any serial follows the second colon, so
        // "0bda:2838:BBB" must appear in the log as "libusb_open 0bda:2838 BBB".
        const std::string device = split(c.devices, ',')[c.opened - 1];
        EXPECT_EQ(*open, "libusb_open " + device.substr(0, 9) +
                             (device.size() > 9 ? " " + device.substr(10) : ""));
    }
}

TEST(DeviceChoice, ParsesSerialsAndPlaces) {
    struct Case {
        const char* text;
        std::optional<std::string> serial;
        std::optional<std::size_t> position;
        bool valid;
    };
    // Empty means no choice. "#N" needs digits only and N of at least 1. Text without a leading #
    // is taken as a serial.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, true},
        {"00000001", "00000001", std::nullopt, true},
        {"#2", std::nullopt, 2, true},
        {"#12", std::nullopt, 12, true},
        {"#0", std::nullopt, std::nullopt, false},
        {"#", std::nullopt, std::nullopt, false},
        {"#2x", std::nullopt, std::nullopt, false},
        {"#-1", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto choice = parseDeviceChoice(c.text, &error);
        ASSERT_EQ(choice.has_value(), c.valid);
        if (!c.valid) {
            // Every invalid text gets the same message, which quotes the text.
            EXPECT_EQ(error, "invalid device '" + std::string(c.text) +
                                 "': give the dongle's serial, or #N for the Nth dongle (from #1)");
            continue;
        }
        EXPECT_EQ(choice->serial, c.serial);
        EXPECT_EQ(choice->position, c.position);
    }
}

// The driver over the fake: each tuner the fake can carry is named, and only the R820T is
// programmed.
TEST_F(UsbTest, TheDriverNamesTheFakesTuner) {
    struct Case {
        const char* tuner;
        std::optional<TunerKind> found;
    };
    const Case cases[] = {{"r820t", TunerKind::r820t},   {"r828d", TunerKind::r828d},
                          {"e4000", TunerKind::e4000},   {"fc0012", TunerKind::fc0012},
                          {"fc0013", TunerKind::fc0013}, {"fc2580", TunerKind::fc2580},
                          {"none", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tuner);
        std::remove(logPath.c_str());
        setenv("QUILLABY_FAKE_USB_TUNER", c.tuner, 1);
        // The driver takes ownership of the bridge.
        Rtl2832uDriver driver(bridge());
        bool supported = true;
        try {
            driver.init();
        } catch (const UnsupportedTuner&) {
            supported = false;
        }
        // The tuner is identified even when it is not supported. With "none" nothing is found, and
        // init still throws.
        EXPECT_EQ(driver.tuner(), c.found);
        EXPECT_EQ(supported, c.found == TunerKind::r820t);
        run(driver.close());
        // Nothing but register numbers went to the tuner: no write of a register's value.
        std::size_t tunerValueWrites = 0;
        for (const auto& line : logLines()) {
            // A line counts when it starts with "control 40 00", carries 0610, and the data after
            // it does not begin with 00, 02 or 01. The R820T must produce such writes; every other
            // tuner must produce none.
            if (line.starts_with("control 40 00") && line.find(" 0610 ") != std::string::npos &&
                line.find(" 0610 00 ") == std::string::npos &&
                line.find(" 0610 02 ") == std::string::npos &&
                line.find(" 0610 01 ") == std::string::npos)
                ++tunerValueWrites;
        }
        if (supported)
            EXPECT_GT(tunerValueWrites, 0u);
        else
            EXPECT_EQ(tunerValueWrites, 0u);
    }
}

TEST_F(UsbTest, ControlTransfers) {
    // Faults for the third and fourth control transfers; after both failures the bridge stays
    // usable.
    setenv("QUILLABY_FAKE_USB_FAULT", "shortread:3,control:3:-1,control:4:-7", 1);
    auto b = bridge();
    // Before open the write throws and, as the log below shows, reaches no transfer.
    EXPECT_THROW(b->controlWrite(0x40, 0, 0x2148, 0x0110, {}), UsbError) << "before open";
    b->open();
    const std::uint8_t data[] = {0x10, 0x02};
    b->controlWrite(0x40, 0, 0x2148, 0x0110, data);
    // An empty span still goes out as a zero-length transfer, logged with "-" for its data.
    b->controlWrite(0x40, 0, 0x0000, 0x0010, {});  // zero-length data
    try {
        b->controlWrite(0x40, 0, 0x0120, 0x0011, data);
        ADD_FAILURE() << "third transfer should fail";
    } catch (const UsbError& e) {
        EXPECT_STREQ(e.what(), "controlWrite failed: -1 (LIBUSB_ERROR_IO)");
    }
    try {
        b->controlRead(0xC0, 0, 0x34, 0x0600, 5);
        ADD_FAILURE() << "fourth transfer should fail";
    } catch (const UsbError& e) {
        EXPECT_STREQ(e.what(), "controlRead failed: -7 (LIBUSB_ERROR_TIMEOUT)");
    }
    // Still usable; the device answers 3 of the 5 bytes asked for: the R820T's chip id in the
    // first, the lock bit in the third.
    EXPECT_EQ(b->controlRead(0xC0, 0, 0x34, 0x0600, 5), (std::vector<std::uint8_t>{0x69, 0, 0x40}));
    run(b->close());

    auto log = logLines();
    // Five transfers are logged; the write refused before open is absent. Data bytes are logged as
    // hex without spaces, and every transfer carries the same timeout of 1000.
    const std::vector<std::string> controls = {
        "control 40 00 2148 0110 1002 timeout 1000", "control 40 00 0000 0010 - timeout 1000",
        "control 40 00 0120 0011 1002 timeout 1000", "control c0 00 0034 0600 read 5 timeout 1000",
        "control c0 00 0034 0600 read 5 timeout 1000"};
    std::vector<std::string> seen;
    for (auto& l : log)
        if (l.starts_with("control")) seen.push_back(l);
    EXPECT_EQ(seen, controls);
}

TEST_F(UsbTest, LoaderFailuresCarryTheLoaderText) {
    {
        // The loader's own error text becomes the UsbError message unchanged.
        auto b = bridge("/nonexistent/libusb-1.0.so.0");
        try {
            b->open();
            ADD_FAILURE() << "open succeeded";
        } catch (const UsbError& e) {
            EXPECT_STREQ(e.what(),
                         "/nonexistent/libusb-1.0.so.0: cannot open shared object file: No such "
                         "file or directory");
        }
        run(b->close());
    }
    {
        // A library that loads but lacks a symbol the bridge needs; the message names the missing
        // symbol.
        auto b = bridge(QUILLABY_PARTIAL_LIBUSB_PATH);
        try {
            b->open();
            ADD_FAILURE() << "open succeeded";
        } catch (const UsbError& e) {
            EXPECT_EQ(std::string(e.what()), std::string(QUILLABY_PARTIAL_LIBUSB_PATH) +
                                                 ": undefined symbol: libusb_free_device_list");
        }
        run(b->close());
    }
}

// The server names no path: the library comes from the loader's search, here
// LD_LIBRARY_PATH pointing at the fake.
TEST_F(UsbTest, DefaultNameIsFoundThroughTheLibraryPath) {
    LinuxUsbBridge b(io.get_executor());
    b.open();
    run(b.close());
    EXPECT_EQ(logLines().front(), "libusb_init");
}

TEST_F(UsbTest, ReaderMessages) {
    struct Case {
        const char* text;
        std::vector<std::string> errors;
    };
    // Only "stop:" followed by a whole nonzero integer becomes an error, with the code named
    // through _errStr. Zero, an empty number, letters, a trailing x and any other message are
    // ignored.
    const Case cases[] = {
        {"stop:0", {}},
        {"stop:5", {"Bulk read ended: 5 (error_5)"}},
        {"stop:-4", {"Bulk read ended: -4 (LIBUSB_ERROR_NO_DEVICE)"}},
        {"stop:abc", {}},
        {"stop:", {}},
        {"stop:5x", {}},
        {"ready", {}},
        {"other", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto b = bridge();
        Events events;
        b->iqStream().subscribe(events.handlers());
        b->_handleMessage(std::string(c.text));
        // run delivers the queued events, and restart lets the next case run the same context
        // again.
        io.run();
        io.restart();
        EXPECT_EQ(events.errors, c.errors);
    }
    auto b = bridge();
    Events events;
    b->iqStream().subscribe(events.handlers());
    // A block message is handed on as data of the same size.
    b->_handleMessage(std::make_shared<const SampleBlock>(100));
    io.run();
    io.restart();
    EXPECT_EQ(events.blockSizes, std::vector<std::size_t>{100});
}

struct BulkCase {
    const char* name;
    const char* script;  // QUILLABY_FAKE_USB_BULK
    const char* fault;
    // The test pumps until at least this many blocks and errors have been seen, then stops the
    // stream.
    std::size_t waitBlocks, waitErrors;  // seen before the stream is stopped
    std::vector<std::size_t> blocks;
    std::vector<std::string> errors;
};

class BulkTest : public UsbTest, public ::testing::WithParamInterface<BulkCase> {};

// Blocks are whole transfers gathered to 65,536 bytes or more, in order and without loss;
// leftovers arrive before the stream reports its end; only the first failure is an error.
TEST_P(BulkTest, BlocksAndErrors) {
    const auto& c = GetParam();
    setenv("QUILLABY_FAKE_USB_BULK", c.script, 1);
    setenv("QUILLABY_FAKE_USB_FAULT", c.fault, 1);
    auto source = writeIq(300'000);

    auto b = bridge();
    Events events;
    b->iqStream().subscribe(events.handlers());
    b->open();
    run(b->startStream());
    EXPECT_TRUE(pumpUntil([&] {
        return events.blockSizes.size() >= c.waitBlocks && events.errors.size() >= c.waitErrors;
    }));
    run(b->stopStream());
    events.order.push_back("stopped");
    run(b->close());

    EXPECT_EQ(events.blockSizes, c.blocks);
    EXPECT_EQ(events.errors, c.errors);
    // The received bytes must be an exact prefix of the IQ file: nothing lost, repeated or
    // reordered.
    ASSERT_LE(events.bytes.size(), source.size());
    EXPECT_TRUE(std::equal(events.bytes.begin(), events.bytes.end(), source.begin()));
    ASSERT_FALSE(events.order.empty());
    EXPECT_EQ(events.order.back(), "end");
    EXPECT_EQ(events.ends, 1);
    // Every block came before stopStream finished.
    auto stopped = std::find(events.order.begin(), events.order.end(), "stopped");
    // Counts blocks after the "stopped" marker, which is pushed only once stopStream has
    // completed.
    EXPECT_EQ(std::count(stopped, events.order.end(), "block"), 0);
}

const std::string kNoDevice = "Bulk read ended: 5 (error_5)";

// Transfers of 16384 bytes gather into a block once 65536 bytes are reached. In the carry-over
// case, 3×16384 + 16000 = 65152 falls short, so the fifth transfer is added and 81536 goes out as
// one block. Zero-length and cancelled transfers add nothing. At stop, the leftover 16384 + 1000 =
// 17384 bytes is flushed. An error status on cancellation after the stop is not reported, while a
// failed first or later submission ends the stream with one error.
INSTANTIATE_TEST_SUITE_P(
    Radio, BulkTest,
    ::testing::Values(
        BulkCase{"FourFullTransfers", "16384,16384,16384,16384,hold", "", 1, 0, {65536}, {}},
        BulkCase{"ShortTransferCarriesOver",
                 "16384,16384,16384,16000,16384,hold",
                 "",
                 1,
                 0,
                 {81536},
                 {}},
        BulkCase{"ZeroLengthAddsNothing", "16384,0,16384,16384,16384,hold", "", 1, 0, {65536}, {}},
        BulkCase{"CancelledStatusIsNoError",
                 "16384,status:3,16384,16384,16384,hold",
                 "",
                 1,
                 0,
                 {65536},
                 {}},
        BulkCase{"LeftoverFlushedAtStop",
                 "16384,16384,16384,16384,16384,1000,hold",
                 "",
                 1,
                 0,
                 {65536, 17384},
                 {}},
        BulkCase{"ErrorAfterStopIsNotReported",
                 "16384,16384,16384,16384,16384,hold",
                 "cancelstatus:5",
                 1,
                 0,
                 {65536, 16384},
                 {}},
        BulkCase{"TransferErrorEndsTheStream", "", "nodevice:4", 1, 1, {65536}, {kNoDevice}},
        BulkCase{"FailedResubmission",
                 "",
                 "resubmit:-1",
                 1,
                 1,
                 {16384},
                 {"Bulk read ended: -1 (LIBUSB_ERROR_IO)"}},
        BulkCase{"FailedFirstSubmission",
                 "",
                 "submit:3:-4",
                 0,
                 1,
                 {},
                 {"Bulk read ended: -4 (LIBUSB_ERROR_NO_DEVICE)"}},
        BulkCase{"NothingSubmitted",
                 "",
                 "submit:1:-4",
                 0,
                 1,
                 {},
                 {"Bulk read ended: -4 (LIBUSB_ERROR_NO_DEVICE)"}}),
    [](const auto& param) { return std::string(param.param.name); });

// With every block held downstream the reader waits for one to come back instead of making
// more or dropping bytes; released blocks are filled again, and the stream carries on where
// it stopped. A stop while it waits still ends it.
TEST_F(UsbTest, BlocksGoRoundAndTheReaderWaitsWhileAllAreHeld) {
    // The bridge is allowed three blocks at most.
    constexpr std::size_t kBlocks = 3;
    auto source = writeIq(2'000'000);
    auto b = std::make_unique<TestBridge>(io.get_executor(), QUILLABY_FAKE_LIBUSB_PATH, kBlocks);
    bool hold = true;
    std::vector<SampleBlockPtr> held;
    std::set<const std::uint8_t*> buffers;
    std::vector<std::uint8_t> bytes;
    b->iqStream().subscribe({.onData =
                                 [&](SampleBlockPtr block) {
                                     buffers.insert(block->data());
                                     bytes.insert(bytes.end(), block->begin(), block->end());
                                     // Keeping the pointer holds the block downstream, so its
                                     // buffer cannot be filled again until it is released.
                                     if (hold) held.push_back(std::move(block));
                                 },
                             .onError = {},
                             .onEnd = {}});
    b->open();
    run(b->startStream());

    ASSERT_TRUE(pumpUntil([&] { return held.size() == kBlocks; }));
    const auto until = std::chrono::steady_clock::now() + 300ms;
    // Runs the loop 300 ms longer; with all three blocks held, no fourth may arrive.
    pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(held.size(), kBlocks);

    hold = false;
    held.clear();
    // Once the blocks are released, the reader must refill them and carry on for at least 600,000
    // bytes.
    EXPECT_TRUE(pumpUntil([&] { return bytes.size() >= 600'000; }));
    hold = true;
    ASSERT_TRUE(pumpUntil([&] { return held.size() == kBlocks; }));
    // Stopping while all three blocks are held again must still complete.
    run(b->stopStream());
    run(b->close());
    held.clear();

    // At most three distinct buffers were ever seen, so released blocks were filled again instead
    // of new ones being made.
    EXPECT_LE(buffers.size(), kBlocks);
    ASSERT_LE(bytes.size(), source.size());
    EXPECT_GE(bytes.size(), 600'000u);
    // The bytes are still an unbroken prefix of the source, so the wait dropped nothing.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), source.begin()));
}

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    // Lists each thread of this process by the name in its comm file, skipping the "." and ".."
    // entries.
    DIR* tasks = opendir("/proc/self/task");
    while (auto* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(tasks);
    return names;
}

// Reader threads still listed once the bridge says it has joined them. A thread's join
// returns when it clears its thread id, a moment before the kernel drops it from
// /proc/self/task (a longer moment under user-mode emulation), so the list is read again
// for up to two seconds before a leftover reader counts.
long readersLeftAfterJoin() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const auto names = threadNames();
        // Counts threads whose comm is exactly this name.
        const long left = std::count(names.begin(), names.end(), "quillaby.usb.li");
        if (left == 0 || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(UsbTest, OneNamedReaderWhileStreamingNoneAfter) {
    setenv("QUILLABY_FAKE_USB_BULK", "hold", 1);
    auto b = bridge();
    b->open();
    run(b->stopStream());  // no reader yet: nothing to wait for
    run(b->startStream());
    run(b->startStream());  // already streaming: no second reader
    auto names = threadNames();
    // Two starts leave exactly one reader thread.
    EXPECT_EQ(std::count(names.begin(), names.end(), "quillaby.usb.li"), 1);
    run(b->close());
    // close stops and joins the reader; the second close after it must not fail.
    EXPECT_EQ(readersLeftAfterJoin(), 0);
    run(b->close());
}

TEST_F(UsbTest, StartStreamNeedsAnOpenDevice) {
    auto b = bridge();
    // The exception thrown inside the coroutine reaches the test through run's rethrow.
    EXPECT_THROW(run(b->startStream()), UsbError);
    run(b->close());
}

// Destroyed while streaming, without close: the reader is stopped and joined, and
// libusb is left with nothing in flight (the fake aborts otherwise).
TEST_F(UsbTest, DestructionWhileStreamingJoinsTheReader) {
    auto b = bridge();
    b->open();
    run(b->startStream());
    // reset runs the destructor with the stream live; the log must still end with libusb_exit.
    b.reset();
    EXPECT_EQ(readersLeftAfterJoin(), 0);
    EXPECT_EQ(logLines().back(), "libusb_exit");
}

}  // namespace
}  // namespace quillaby::radio
