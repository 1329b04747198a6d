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
    DriverTest() {
        auto bridge = std::make_unique<RecordingBridge>(io);
        rec = bridge.get();
        driver = std::make_unique<Rtl2832uDriver>(std::move(bridge));
    }
    // Calls made since the last take().
    std::vector<Call> take() { return std::exchange(rec->calls, {}); }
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

    boost::asio::io_context io;
    RecordingBridge* rec = nullptr;
    std::unique_ptr<Rtl2832uDriver> driver;
};

TEST_F(DriverTest, InitOpensThenMakesItsFiftyTransfersInOrder) {
    driver->init();
    auto calls = take();
    EXPECT_EQ(calls, expectedInit());
    ASSERT_EQ(calls.size(), 51u);
    for (std::uint16_t i = 0; i < 20; ++i) {  // the FIR sits at transfers 12..31
        EXPECT_EQ(calls[12 + i].index, 0x0011);
        EXPECT_EQ(calls[12 + i].value, 0x1C20 + i * 0x100);
    }
}

TEST_F(DriverTest, ConfigurationWritesAfterInit) {
    driver->init();
    take();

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

    driver->setAutoGain();
    EXPECT_EQ(take(), (std::vector<Call>{
                          demod(1, 0x01, 0x18),
                          tunerWrite({0x05, 0x83}),
                          tunerWrite({0x07, 0x75}),
                          demod(1, 0x01, 0x10),
                      }));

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
    struct Case {
        const char* name;
        std::optional<std::string> openError;
        std::optional<std::size_t> failingTransfer;
        std::size_t callsMade;  // including open
        const char* message;
    };
    const Case cases[] = {
        {"open refused",
         "No RTL-SDR dongle found (VID=0x0BDA). Is it plugged in?",
         {},
         1,
         "No RTL-SDR dongle found (VID=0x0BDA). Is it plugged in?"},
        {"first block write", {}, 0, 2, "controlWrite failed: -1 (LIBUSB_ERROR_IO)"},
        {"tuner status read", {}, 42, 44, "controlRead failed: -1 (LIBUSB_ERROR_IO)"},
        {"last pulse", {}, 49, 51, "controlWrite failed: -1 (LIBUSB_ERROR_IO)"},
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
        auto expected = expectedInit();
        expected.resize(c.callsMade);
        EXPECT_EQ(recorder->calls, expected);
    }
}

TEST_F(DriverTest, StartStreamDoesNotStartTheBridgeWhenTheEndpointResetFails) {
    rec->failingTransfer = 1;
    EXPECT_THROW(run(driver->startStream()), UsbError);
    EXPECT_EQ(take(),
              (std::vector<Call>{block(1, 0x2148, {0x10, 0x02}), block(1, 0x2148, {0x00, 0x00})}));
}

}  // namespace
}  // namespace quillaby::radio::test
