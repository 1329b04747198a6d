// The yamux client session against a raw peer socket: exact header bytes, window accounting
// in both directions, FIN, pings and the frames it must ignore.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/yamux.h"
#include "util/hex.h"

namespace quillaby::tunnel {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

Bytes header(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    return {0,
            type,
            static_cast<std::uint8_t>(flags >> 8),
            static_cast<std::uint8_t>(flags),
            static_cast<std::uint8_t>(id >> 24),
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

Bytes dataFrame(std::uint32_t id, const Bytes& payload, std::uint16_t flags = 0) {
    Bytes out = header(yamux::kData, flags, id, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A session on one end of a loopback connection and the test as the peer on the other, all
// on one event loop that the helpers run until their own step is done.
class YamuxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        peer = acceptor.accept();
        session = YamuxSession::create(std::move(client));
    }
    void TearDown() override {
        run(session->close());
        io.run_for(20ms);
    }

    template <typename T>
    T run(awaitable<T> step, std::chrono::milliseconds limit = 5s) {
        auto result = asio::co_spawn(io, std::move(step), asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (result.wait_for(0s) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("step timed out");
            io.run_one_for(10ms);
        }
        return result.get();
    }
    void settle() { io.run_for(30ms); }

    Bytes peerRead(std::size_t n) {
        return run([this, n]() -> awaitable<Bytes> {
            Bytes out(n);
            co_await asio::async_read(peer, asio::buffer(out), asio::use_awaitable);
            co_return out;
        }());
    }
    void peerWrite(const Bytes& bytes) {
        run([this, &bytes]() -> awaitable<void> {
            co_await asio::async_write(peer, asio::buffer(bytes), asio::use_awaitable);
        }());
        settle();
    }
    // Bytes the session has written that the peer has not read yet.
    std::size_t peerPending() {
        settle();
        return peer.available();
    }
    std::optional<Bytes> read(YamuxStream& stream) { return run(stream.read()); }

    asio::io_context io;
    // Keeps the loop from stopping when the session's own work has ended.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    tcp::socket peer{io};
    std::shared_ptr<YamuxSession> session;
};

TEST_F(YamuxTest, WritesTheExactHeaders) {
    const auto first = session->openStream();
    const auto second = session->openStream();
    EXPECT_EQ(first->id(), 1u);
    EXPECT_EQ(second->id(), 3u);
    EXPECT_EQ(util::hex(peerRead(12)), "000100010000000100040000");
    EXPECT_EQ(util::hex(peerRead(12)), "000100010000000300040000");

    // A ping with SYN is answered with ACK and the same value.
    peerWrite(header(yamux::kPing, yamux::kSyn, 0, 7));
    EXPECT_EQ(util::hex(peerRead(12)), "000200020000000000000007");

    // Five bytes delivered as one chunk; credit goes back once the reader has taken half the
    // window, in one update.
    peerWrite(dataFrame(1, {'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(peerPending(), 0u);
    EXPECT_EQ(read(*first), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(peerPending(), 0u);
    peerWrite(dataFrame(1, Bytes(yamux::kCreditBatch - 6, 'z')));
    EXPECT_EQ(read(*first)->size(), yamux::kCreditBatch - 6);
    EXPECT_EQ(peerPending(), 0u);
    peerWrite(dataFrame(1, {'!'}));
    EXPECT_EQ(read(*first), (Bytes{'!'}));
    EXPECT_EQ(util::hex(peerRead(12)), "000100000000000100040000");

    // Written data: header and payload.
    EXPECT_TRUE(run(first->write(Bytes{'o', 'k'})));
    EXPECT_EQ(util::hex(peerRead(14)),
              "000000000000000100000002"
              "6f6b");

    second->close();
    EXPECT_EQ(util::hex(peerRead(12)), "000000040000000300000000");
    second->close();  // nothing more
    EXPECT_EQ(peerPending(), 0u);
}

TEST_F(YamuxTest, IgnoresWhatItNeedNotActOn) {
    const auto stream = session->openStream();
    peerRead(12);
    // Data for a stream never opened: dropped, credit returned at once.
    peerWrite(dataFrame(9, {1, 2, 3}));
    EXPECT_EQ(util::hex(peerRead(12)), "000100000000000900000003");
    // Go Away and unknown types are consumed; the session stays usable.
    peerWrite(header(yamux::kGoAway, 0, 0, 0));
    peerWrite(header(7, 0, 1, 0));
    EXPECT_FALSE(session->closed());
    // A header split over two writes and a payload in pieces, then two frames in one write.
    const Bytes frame = dataFrame(1, {'a', 'b', 'c', 'd'});
    peerWrite(Bytes(frame.begin(), frame.begin() + 5));
    peerWrite(Bytes(frame.begin() + 5, frame.begin() + 14));
    EXPECT_EQ(peerPending(), 0u);
    peerWrite(Bytes(frame.begin() + 14, frame.end()));
    Bytes two = dataFrame(1, {'x'});
    const Bytes fin = header(yamux::kData, yamux::kFin, 1, 0);
    two.insert(two.end(), fin.begin(), fin.end());
    peerWrite(two);
    EXPECT_EQ(read(*stream), (Bytes{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(read(*stream), (Bytes{'x'}));
    EXPECT_EQ(read(*stream), std::nullopt);  // the FIN ended it
    EXPECT_EQ(peerPending(), 0u);            // 5 bytes taken: too little credit to give back

    // After a local close, data for that id is dropped (with its credit given back).
    stream->close();
    peerRead(12);
    peerWrite(dataFrame(1, {7}));
    EXPECT_EQ(util::hex(peerRead(12)), "000100000000000100000001");
}

TEST_F(YamuxTest, SenderWaitsForThePeersWindow) {
    const auto stream = session->openStream();
    peerRead(12);
    Bytes big(300 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
    auto done = asio::co_spawn(io, stream->write(big), asio::use_future);

    // Exactly the initial 256 KiB leave, in as many frames as it takes.
    Bytes received;
    auto drain = [&](std::size_t wanted) {
        while (received.size() < wanted) {
            const Bytes h = peerRead(12);
            ASSERT_EQ(h[1], yamux::kData);
            const std::uint32_t n = (h[8] << 24) | (h[9] << 16) | (h[10] << 8) | h[11];
            const Bytes payload = peerRead(n);
            received.insert(received.end(), payload.begin(), payload.end());
        }
    };
    drain(yamux::kInitialWindow);
    EXPECT_EQ(received.size(), yamux::kInitialWindow);
    EXPECT_EQ(peerPending(), 0u);
    EXPECT_NE(done.wait_for(0s), std::future_status::ready);

    // The peer's acceptance (ACK) and later updates both add credit.
    peerWrite(header(yamux::kWindowUpdate, yamux::kAck, 1, 10 * 1024));
    drain(yamux::kInitialWindow + 10 * 1024);
    EXPECT_EQ(peerPending(), 0u);
    peerWrite(header(yamux::kWindowUpdate, 0, 1, 1024 * 1024));
    drain(big.size());
    EXPECT_EQ(received, big);
    EXPECT_TRUE(done.get());
}

TEST_F(YamuxTest, SlowReaderHoldsOnlyItsOwnStream) {
    const auto slow = session->openStream();
    const auto other = session->openStream();
    peerRead(24);
    // The slow stream's whole window arrives and is not read: no credit goes back for it.
    const Bytes full(yamux::kInitialWindow + yamux::kOpenDelta, 0xAB);
    peerWrite(dataFrame(1, full));
    EXPECT_EQ(peerPending(), 0u);
    peerWrite(dataFrame(3, {'o', 'k'}));
    EXPECT_EQ(read(*other), (Bytes{'o', 'k'}));
    EXPECT_EQ(peerPending(), 0u);
    EXPECT_EQ(read(*slow)->size(), full.size());
    EXPECT_EQ(util::hex(peerRead(12)), "000100000000000100080000");
}

TEST_F(YamuxTest, DataBeyondTheGrantedWindowEndsTheSession) {
    const auto stream = session->openStream();
    peerRead(12);
    peerWrite(dataFrame(1, Bytes(400 * 1024, 1)));  // within the 512 KiB granted
    EXPECT_FALSE(session->closed());
    // Only the header is needed to see that 200 KiB more would overrun what is left.
    peerWrite(header(yamux::kData, 0, 1, 200 * 1024));
    EXPECT_TRUE(session->closed());
    EXPECT_NE(session->protocolError().find("receive window"), std::string::npos);
    EXPECT_EQ(read(*stream)->size(), 400u * 1024);  // what was accepted can still be read
    EXPECT_EQ(read(*stream), std::nullopt);
    EXPECT_FALSE(run(stream->write(Bytes{1})));
}

TEST_F(YamuxTest, PeerClosingEndsEveryStream) {
    const auto a = session->openStream();
    const auto b = session->openStream();
    peerRead(24);
    // The real server finishes a stream with FIN on a Window Update.
    peerWrite(header(yamux::kWindowUpdate, yamux::kFin, 1, 0));
    EXPECT_EQ(read(*a), std::nullopt);
    EXPECT_FALSE(b->incomingEnded());
    peer.close();
    EXPECT_EQ(read(*b), std::nullopt);
    settle();
    EXPECT_TRUE(session->closed());
}

}  // namespace
}  // namespace quillaby::tunnel
