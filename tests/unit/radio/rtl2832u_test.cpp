/*
 * Drives Rtl2832uDriver against a RecordingBridge and compares the exact USB calls the bridge
 * records with a hand-written list. DriverTest hands the bridge to the driver but keeps a raw
 * pointer to it, and take() drains the recorded calls so each step of a test checks only its own
 * traffic. The failure cases set the bridge's openError or failingTransfer and check that the
 * driver stops at that point with the bridge's message. The tuner cases put a different chip
 * behind the repeater and check which addresses are probed before init throws UnsupportedTuner.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "radio/rtl2832u.h"
#include "recording_bridge.h"

namespace quillaby::radio::test {
namespace {

// What init must put on the bus, in order, written out from the register table rather
// than computed, so that a wrong loop bound or order shows.
std::vector<Call> expectedInit() {
    // Fifty-three calls with Open at 0. Calls 12 to 31 are the twenty registers 0x1C..0x2F, and
    // call 41 (0x01 = 0x18) opens the repeater. Calls 42 to 45 are the tuner identification and
    // status exchanges, and the last three rewrite 0x01 as 0x10, 0x14, 0x10. Other tests cut this
    // list at these indices, so inserting an entry shifts what they expect.
    std::vector<Call> c = {
        kind(Call::Open),
        block(2, 0x300B, {0x22}),
        block(2, 0x3000, {0xE8}),
        demod(1, 0x01, 0x14),
        demod(1, 0x01, 0x10),
        demod(1, 0x15, 0x00),
        demod(1, 0x16, 0x00),
        demod(1, 0x17, 0x00),
        demod(1, 0x18, 0x00),
        demod(1, 0x19, 0x00),
        demod(1, 0x1A, 0x00),
        demod(1, 0x1B, 0x00),
        demod(1, 0x1C, 0xCA),
        demod(1, 0x1D, 0xDC),
        demod(1, 0x1E, 0xD7),
        demod(1, 0x1F, 0xD8),
        demod(1, 0x20, 0xE0),
        demod(1, 0x21, 0xF2),
        demod(1, 0x22, 0x0E),
        demod(1, 0x23, 0x35),
        demod(1, 0x24, 0x06),
        demod(1, 0x25, 0x50),
        demod(1, 0x26, 0x9C),
        demod(1, 0x27, 0x0D),
        demod(1, 0x28, 0x71),
        demod(1, 0x29, 0x11),
        demod(1, 0x2A, 0x14),
        demod(1, 0x2B, 0x71),
        demod(1, 0x2C, 0x74),
        demod(1, 0x2D, 0x19),
        demod(1, 0x2E, 0x41),
        demod(1, 0x2F, 0xA5),
        demod(0, 0x19, 0x05),
        demod(1, 0x93, 0xF0),
        demod(1, 0x94, 0x0F),
        demod(1, 0x11, 0x00),
        demod(1, 0x04, 0x00),
        demod(0, 0x61, 0x60),
        demod(0, 0x06, 0x80),
        demod(1, 0xB1, 0x1B),
        demod(0, 0x0D, 0x83),
        demod(1, 0x01, 0x18),
        tunerWrite({0x00}),  // identification: the R820T's register 0
        tunerRead(1),
        tunerWrite({0x00}),
        tunerRead(5),
        tunerWrite({0x05, 0x83, 0x32, 0x75, 0xC0, 0x40, 0xD6, 0x6C}),
        tunerWrite({0x0C, 0xF5, 0x63, 0x75, 0x68, 0x6C, 0x83, 0x80}),
        tunerWrite({0x13, 0x00, 0x0F, 0x00, 0xC0, 0x30, 0x48, 0xCC}),
        tunerWrite({0x1A, 0x60, 0x00, 0x54, 0xAE, 0x4A, 0xC0, 0x00}),
        demod(1, 0x01, 0x10),
        demod(1, 0x01, 0x14),
        demod(1, 0x01, 0x10),
    };
    return c;
}

class DriverTest : public ::testing::Test {
  protected:
    // The bridge is created first so its raw pointer can be kept before ownership moves into the
    // driver. rec stays valid for exactly as long as driver does.
    DriverTest() {
        auto bridge = std::make_unique<RecordingBridge>(io);
        rec = bridge.get();
        driver = std::make_unique<Rtl2832uDriver>(std::move(bridge));
    }
    // Calls made since the last take().
    std::vector<Call> take() { return std::exchange(rec->calls, {}); }
    // Spawns the coroutine on io and runs it until no work is left; restart() lets the next run()
    // reuse the same context. The coroutine must finish within that one run. Its exception is
    // rethrown here so callers can use EXPECT_THROW, and a failed ASSERT_TRUE returns only from
    // run, not from the test.
    void run(awaitable<void> op) {
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        io.run();
        io.restart();
        ASSERT_TRUE(done);
        if (error) std::rethrow_exception(error);
    }

    // Declared before driver, so the driver and its bridge, which was built with io, are destroyed
    // before io is.
    boost::asio::io_context io;
    RecordingBridge* rec = nullptr;
    std::unique_ptr<Rtl2832uDriver> driver;
};

TEST_F(DriverTest, InitOpensThenMakesItsFiftyTwoTransfersInOrder) {
    // init runs synchronously here, whereas startStream and close are awaitables that must be
    // driven through run().
    driver->init();
    EXPECT_EQ(driver->tuner(), TunerKind::r820t);
    auto calls = take();
    EXPECT_EQ(calls, expectedInit());
    ASSERT_EQ(calls.size(), 53u);
    // Each of these writes goes to index 0x0011 with the register in the high byte of value. For i
    // = 0 that is 0x1C20, and for i = 19 it is 0x1C20 + 0x1300 = 0x2F20.
    for (std::uint16_t i = 0; i < 20; ++i) {  // the FIR sits at transfers 12..31
        EXPECT_EQ(calls[12 + i].index, 0x0011);
        EXPECT_EQ(calls[12 + i].value, 0x1C20 + i * 0x100);
    }
}

TEST_F(DriverTest, ConfigurationWritesAfterInit) {
    driver->init();
    // Discards the init traffic so each later expectation holds only the transfers of the call
    // before it.
    take();

    // Two two-byte writes to registers 0x9F and 0xA1 on page 1, followed by the same 0x14/0x10
    // pulse on register 0x01 that init ends with.
    driver->setSampleRate();
    EXPECT_EQ(take(), (std::vector<Call>{
                          Call{Call::Write, 0x40, 0, 0x9F20, 0x0011, {0x03, 0x0D}, 0},
                          Call{Call::Write, 0x40, 0, 0xA120, 0x0011, {0x40, 0x00}, 0},
                          demod(1, 0x01, 0x14),
                          demod(1, 0x01, 0x10),
                      }));

    // The intermediate frequency, then the tuner behind the open repeater: mux row 20,
    // and the synthesiser for 916.17 MHz locking at the first look.
    driver->setFrequency();
    EXPECT_EQ(take(), (std::vector<Call>{
                          demod(1, 0x19, 0x38),
                          demod(1, 0x1A, 0x11),
                          demod(1, 0x1B, 0x12),
                          demod(1, 0x01, 0x18),
                          tunerWrite({0x17, 0x30}),
                          tunerWrite({0x1A, 0x60}),
                          tunerWrite({0x1B, 0x00}),
                          tunerWrite({0x10, 0x6C}),
                          tunerWrite({0x12, 0x80}),
                          tunerWrite({0x10, 0x0C}),
                          tunerWrite({0x14, 0x84}),
                          tunerWrite({0x12, 0x80}),
                          tunerWrite({0x15, 0xBC}),
                          tunerWrite({0x16, 0xCF}),
                          tunerWrite({0x00}),
                          tunerRead(3),
                          demod(1, 0x01, 0x10),
                      }));

    // Gain settings go to the tuner, so, as in setFrequency, they are bracketed by opening (0x18)
    // and closing (0x10) the repeater.
    driver->setAutoGain();
    EXPECT_EQ(take(), (std::vector<Call>{
                          demod(1, 0x01, 0x18),
                          tunerWrite({0x05, 0x83}),
                          tunerWrite({0x07, 0x75}),
                          demod(1, 0x01, 0x10),
                      }));

    // Two writes to block register 0x2148 must come before the bridge's own StartStream call.
    run(driver->startStream());
    EXPECT_EQ(take(), (std::vector<Call>{
                          block(1, 0x2148, {0x10, 0x02}),
                          block(1, 0x2148, {0x00, 0x00}),
                          kind(Call::StartStream),
                      }));

    run(driver->close());
    EXPECT_EQ(take(), std::vector<Call>{kind(Call::Close)});
}

// A failing transfer ends the operation with the bridge's text; nothing after it is sent.
TEST_F(DriverTest, FirstFailureStopsInit) {
    // failingTransfer counts transfers after Open from zero, and the failing transfer is itself
    // recorded, so callsMade is failingTransfer + 2. For example, transfer 42 is call 43, the
    // one-byte identification read, giving 44 calls.
    struct Case {
        const char* name;
        std::optional<std::string> openError;
        std::optional<std::size_t> failingTransfer;
        std::size_t callsMade;  // including open
        const char* message;
    };
    // A refused open still records the Open call, hence one call.
    const Case cases[] = {
        {"open refused",
         "No RTL-SDR dongle found (VID=0x0BDA). Is it plugged in?",
         {},
         1,
         "No RTL-SDR dongle found (VID=0x0BDA). Is it plugged in?"},
        {"first block write", {}, 0, 2, "controlWrite failed: -1 (LIBUSB_ERROR_IO)"},
        // A failure that is not an unanswered address is the dongle's, not a missing tuner.
        {"identification read", {}, 42, 44, "controlRead failed: -1 (LIBUSB_ERROR_IO)"},
        {"tuner status read", {}, 44, 46, "controlRead failed: -1 (LIBUSB_ERROR_IO)"},
        {"last pulse", {}, 51, 53, "controlWrite failed: -1 (LIBUSB_ERROR_IO)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = std::make_unique<RecordingBridge>(io);
        bridge->openError = c.openError;
        bridge->failingTransfer = c.failingTransfer;
        auto* recorder = bridge.get();
        Rtl2832uDriver failing(std::move(bridge));
        try {
            failing.init();
            ADD_FAILURE() << "init succeeded";
        } catch (const UsbError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Truncating the full list to callsMade checks both that the prefix matches and that
        // nothing was sent after the failure.
        auto expected = expectedInit();
        expected.resize(c.callsMade);
        EXPECT_EQ(recorder->calls, expected);
    }
}

TEST_F(DriverTest, StartStreamDoesNotStartTheBridgeWhenTheEndpointResetFails) {
    // Transfer 1 is the second 0x2148 write. Both writes are recorded but StartStream never is, so
    // the bridge starts only after that reset succeeds.
    rec->failingTransfer = 1;
    EXPECT_THROW(run(driver->startStream()), UsbError);
    EXPECT_EQ(take(),
              (std::vector<Call>{block(1, 0x2148, {0x10, 0x02}), block(1, 0x2148, {0x00, 0x00})}));
}

// Each tuner answers at its own address with its own identification; only the R820T is
// programmed. For the others the demodulator is set up, the repeater opened, the
// identification registers read in turn, the repeater closed again, and nothing else.
TEST(TunerIdentification, EachTunerIsNamedAtItsAddressAndOnlyTheR820tIsProgrammed) {
    struct Case {
        const char* name;
        std::optional<RecordingBridge::Tuner> tuner;
        std::optional<TunerKind> found;
        std::vector<Call> probes;  // the I2C traffic after the repeater opens
        const char* line;          // empty: supported
    };
    // Tuner writes go to index 0x0610 with the tuner address in value. Reads use index 0x0600 and
    // ask for one byte.
    auto write = [](std::uint16_t address, std::uint8_t reg) {
        return Call{Call::Write, 0x40, 0, address, 0x0610, {reg}, 0};
    };
    auto read = [](std::uint16_t address) {
        return Call{Call::Read, 0xC0, 0, address, 0x0600, {}, 1};
    };
    // The probe order is 0x34, 0x74, 0xC8, 0xC6, 0xAC. The driver writes the identification
    // register at each address, reads only where something answers, and stops at the first
    // identification it recognises.
    const std::vector<Call> allProbes = {write(0x34, 0x00), write(0x74, 0x00), write(0xC8, 0x02),
                                         write(0xC6, 0x00), write(0xAC, 0x01)};
    const char* tail =
        ": this server drives the R820T/R820T2 tuner only; see \"Supported dongles\" "
        "in the README";
    const std::string r828d =
        std::string("Tuner: R828D found (for example an RTL-SDR Blog V4)") + tail;
    const std::string e4000 = std::string("Tuner: E4000 found") + tail;
    const std::string fc0012 = std::string("Tuner: FC0012 found") + tail;
    const std::string fc0013 = std::string("Tuner: FC0013 found") + tail;
    const std::string fc2580 = std::string("Tuner: FC2580 found") + tail;
    const std::string none = std::string("Tuner: none of the known tuners answered") + tail;
    // In "unknown id" the device at 0x34 answers, but its byte 0x12 matches nothing. Probing then
    // goes on through the remaining four addresses with no further reads.
    const Case cases[] = {
        {"R828D",
         RecordingBridge::Tuner{0x74, 0x00, 0x69, true},
         TunerKind::r828d,
         {write(0x34, 0x00), write(0x74, 0x00), read(0x74)},
         r828d.c_str()},
        {"E4000",
         RecordingBridge::Tuner{0xC8, 0x02, 0x40, false},
         TunerKind::e4000,
         {write(0x34, 0x00), write(0x74, 0x00), write(0xC8, 0x02), read(0xC8)},
         e4000.c_str()},
        {"FC0012",
         RecordingBridge::Tuner{0xC6, 0x00, 0xA1, false},
         TunerKind::fc0012,
         {write(0x34, 0x00), write(0x74, 0x00), write(0xC8, 0x02), write(0xC6, 0x00), read(0xC6)},
         fc0012.c_str()},
        // The FC0013 shares the FC0012's address; one read tells them apart.
        {"FC0013",
         RecordingBridge::Tuner{0xC6, 0x00, 0xA3, false},
         TunerKind::fc0013,
         {write(0x34, 0x00), write(0x74, 0x00), write(0xC8, 0x02), write(0xC6, 0x00), read(0xC6)},
         fc0013.c_str()},
        {"FC2580",
         RecordingBridge::Tuner{0xAC, 0x01, 0x56, false},
         TunerKind::fc2580,
         {write(0x34, 0x00), write(0x74, 0x00), write(0xC8, 0x02), write(0xC6, 0x00),
          write(0xAC, 0x01), read(0xAC)},
         fc2580.c_str()},
        {"nothing answers", std::nullopt, std::nullopt, allProbes, none.c_str()},
        // Something at the R820T's address that is no R820T.
        {"unknown id",
         RecordingBridge::Tuner{0x34, 0x00, 0x12, true},
         std::nullopt,
         {write(0x34, 0x00), read(0x34), write(0x74, 0x00), write(0xC8, 0x02), write(0xC6, 0x00),
          write(0xAC, 0x01)},
         none.c_str()},
    };
    boost::asio::io_context io;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = std::make_unique<RecordingBridge>(io);
        bridge->tuner = c.tuner;
        auto* recorder = bridge.get();
        Rtl2832uDriver driver(std::move(bridge));
        try {
            driver.init();
            ADD_FAILURE() << "init went on with an unsupported tuner";
        } catch (const UnsupportedTuner& e) {
            EXPECT_EQ(e.what(), std::string(c.line));
            EXPECT_EQ(e.kind(), c.found);
        }
        // The kind is kept even though init threw, so callers can still name the tuner. For the
        // unrecognised and silent cases it stays empty.
        EXPECT_EQ(driver.tuner(), c.found);
        std::vector<Call> expected = expectedInit();
        // From call 42 on, the list is replaced by the probe traffic and then the repeater closing
        // (0x01 = 0x10).
        expected.resize(42);  // up to the repeater opening
        expected.insert(expected.end(), c.probes.begin(), c.probes.end());
        expected.push_back(demod(1, 0x01, 0x10));
        EXPECT_EQ(recorder->calls, expected);
    }
}

// Another dongle's tuner is named without programming anything.
TEST(TunerIdentification, ProbeNamesTheTunerAndProgramsNothing) {
    boost::asio::io_context io;
    auto bridge = std::make_unique<RecordingBridge>(io);
    auto* recorder = bridge.get();
    Rtl2832uDriver driver(std::move(bridge));
    // The default bridge answers as an R820T, so probing stops after the one-byte read at call 43.
    // The five-byte status read and the tuner programming that init goes on to do are absent.
    EXPECT_EQ(driver.probeTuner(), TunerKind::r820t);
    std::vector<Call> expected = expectedInit();
    expected.resize(44);  // the demodulator, the repeater, the identification
    expected.push_back(demod(1, 0x01, 0x10));
    EXPECT_EQ(recorder->calls, expected);
}

}  // namespace
}  // namespace quillaby::radio::test
