/*
 * Runs a test server for tunnel clients on two loopback ports, with all of its work on one
 * `io_context` thread. Each client connection becomes a `Session`. Its read, write and ping
 * coroutines carry multiplexed streams in 12-byte frames with per-stream credit windows. The first
 * stream a client opens is the control stream. It must start with a plain Login that is checked
 * against the configured token; after that, both directions are AES-128-CFB encrypted with
 * separate IVs. Later streams are work connections: once they prove the session's run id they are
 * pooled, and each user connecting to the public port takes one and has its bytes relayed both
 * ways. Counters live in `Stats` behind a mutex so the test thread can poll them, and the public
 * methods post their work to the io thread.
 */
#include "fake_tunnel_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <stdexcept>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/event.h"
#include "util/hex.h"

namespace quillaby::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
template <typename T = void>
using awaitable = asio::awaitable<T>;
// Makes an asynchronous operation yield an (error, result) tuple instead of throwing, so the loops
// below test `ec` themselves.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Both directions of a new stream start with this window; the receive side also gets
// `config.ackDelta`.
constexpr std::uint32_t kInitialWindow = 256 * 1024;
constexpr std::uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
// Flag bits, which can be combined in one frame header.
constexpr std::uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;

// A condition the coroutines of one loop wait on.
using Signal = quillaby::util::Event;

// False when the limit passed without a notification.
awaitable<bool> waitWithin(Signal& signal, std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    // Races the signal against a watchdog on the deadline; index 0 of the variant means the signal
    // won.
    const auto outcome = co_await (signal.wait() || quillaby::util::watchdog(deadline));
    co_return outcome.index() == 0;
}

// Big-endian: 0x01020304 becomes 01 02 03 04.
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// ---- crypto, straight from OpenSSL ----

struct Cfb {
    // Keeps its cipher state between `run` calls, so the bytes of one direction must pass through
    // one `Cfb` in the order they travel. The encryptor and the decryptor are separate objects
    // with their own IVs.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Cfb(const std::uint8_t* key, const std::uint8_t* iv, bool enc) {
        EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv, enc ? 1 : 0);
    }
    ~Cfb() { EVP_CIPHER_CTX_free(ctx); }
    // CFB adds no padding, so the output has exactly as many bytes as the input.
    Bytes run(const Bytes& in) {
        Bytes out(in.size());
        int n = 0;
        if (!in.empty()) EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
        return out;
    }
};

// PBKDF2-HMAC-SHA1 over the token with a fixed three-byte salt, 64 iterations and a 16-byte
// result. One key serves both directions; only the IVs differ.
std::array<std::uint8_t, 16> keyOf(const std::string& token) {
    std::array<std::uint8_t, 16> key{};
    PKCS5_PBKDF2_HMAC(token.data(), int(token.size()),
                      reinterpret_cast<const unsigned char*>("frp"), 3, 64, EVP_sha1(), 16,
                      key.data());
    return key;
}

std::string md5Hex(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    return quillaby::util::hex(std::span<const std::uint8_t>(d, n));
}

// Layout: byte 0 is the type and bytes 1..8 a big-endian length. Only the low four bytes are
// written, so bytes 1..4 stay zero from initialisation. Example: body "{}" gives 11 bytes, with
// byte 8 equal to 2.
Bytes frame(char type, const Json& body) {
    const std::string text = body.dump();
    Bytes out(9 + text.size());
    out[0] = std::uint8_t(type);
    put32(out.data() + 5, std::uint32_t(text.size()));
    std::copy(text.begin(), text.end(), out.begin() + 9);
    return out;
}

// A refusal carries an empty run id and the error text.
Bytes loginResp(const std::string& runId, const std::string& error) {
    Json body = Json::object();
    body["version"] = "0.65.0";
    body["run_id"] = runId;
    body["error"] = error;
    return frame('1', body);
}

// src is the user's peer address and dst the public listener's own address, so the client sees
// where the user came from.
Bytes startWorkConn(const tcp::socket& user) {
    const auto local = user.local_endpoint();
    const auto remote = user.remote_endpoint();
    Json body = Json::object();
    body["proxy_name"] = "quillaby";
    body["src_addr"] = remote.address().to_string();
    body["dst_addr"] = local.address().to_string();
    body["src_port"] = remote.port();
    body["dst_port"] = local.port();
    return frame('s', body);
}

// Needs at least major.minor; a missing patch counts as 0. "0.18" compares as (0,18,0) >=
// (0,18,0), true; "abc" scans nothing and gives false.
bool versionAtLeast(const std::string& version, int major, int minor, int patch) {
    int a = 0, b = 0, c = 0;
    if (std::sscanf(version.c_str(), "%d.%d.%d", &a, &b, &c) < 2) return false;
    return std::tie(a, b, c) >= std::tie(major, minor, patch);
}

}  // namespace

// ---- the server ----

using Stats = FakeTunnelServer::Stats;

struct Session;

// One multiplexed stream. The session's `streams` map and the coroutines serving the stream hold
// it, while its back-reference to the session is weak, so a stream does not keep its session
// alive.
struct ServerStream {
    ServerStream(asio::any_io_executor ex, std::uint32_t id_)
        : id(id_), readable(ex), writable(ex) {}
    std::uint32_t id;
    std::weak_ptr<Session> session;
    // Data payload received and not yet read.
    Bytes inbox;
    // Set by FIN or RST and by session shutdown; readers drain `inbox` first, then get an empty
    // result.
    bool remoteEnded = false;
    bool closed = false;
    bool isWork = false;
    // Bytes the client may still send; a Data frame longer than this shuts the session down.
    std::uint32_t recvWindow = 0;
    std::uint32_t sendWindow = 0;
    // Bytes consumed from `inbox` and not yet returned to the client as window.
    std::uint32_t owedCredit = 0;
    Signal readable;
    Signal writable;

    // Up to max bytes, waiting for at least one; empty at the end. Consumed bytes are
    // credited back to the client, as a server's stream reader does.
    awaitable<Bytes> read(std::size_t max);
    // Exactly n bytes, or fewer at the end.
    awaitable<Bytes> readExact(std::size_t n);
    awaitable<bool> write(Bytes bytes);
    void close();
};

// All members except `stats` are touched only on the io thread; `stats` is changed under `mutex`
// so the test thread can copy it.
struct FakeTunnelServer::Impl : std::enable_shared_from_this<FakeTunnelServer::Impl> {
    explicit Impl(Config c)
        : config(std::move(c)), control(io), publicListener(io), workReady(io.get_executor()) {}
    Config config;
    asio::io_context io;
    tcp::acceptor control;
    tcp::acceptor publicListener;
    mutable std::mutex mutex;
    Stats stats;
    std::vector<std::weak_ptr<Session>> sessions;
    // Work streams that passed the run-id check, oldest first; `fromPool` in `serveUser` skips any
    // that have since ended.
    std::deque<std::shared_ptr<ServerStream>> pool;  // ready work connections
    Signal workReady;
    // Set when a proxy request is answered without an error; `serveUser` asks this session for
    // work connections.
    std::weak_ptr<Session> current;  // the logged-in session that owns the proxy
    // Gives the run ids "run-1", "run-2", ... in login order across all sessions.
    int runCounter = 0;

    // Every change to the stats goes through here, under the same lock that `stats()` copies with.
    template <typename F>
    void record(F&& f) {
        std::lock_guard lock(mutex);
        f(stats);
    }
    awaitable<void> acceptClients();
    awaitable<void> acceptUsers();
    awaitable<void> serveSession(std::shared_ptr<Session> session);
    awaitable<void> serveControl(std::shared_ptr<Session> session, std::shared_ptr<ServerStream> s);
    awaitable<void> serveWork(std::shared_ptr<Session> session, std::shared_ptr<ServerStream> s);
    awaitable<void> requestFlood(std::shared_ptr<Session> session);
    awaitable<void> serveUser(tcp::socket user);
};

// One client TCP connection. Each of its coroutines holds a shared_ptr to it, so the session lives
// until the last of them ends. `out` holds encoded frames that `writeLoop` sends, and the signals
// wake the coroutines waiting on the queue, new streams and pongs.
struct Session : std::enable_shared_from_this<Session> {
    Session(FakeTunnelServer::Impl& server_, tcp::socket s)
        : server(server_),
          socket(std::move(s)),
          outReady(socket.get_executor()),
          outDrained(socket.get_executor()),
          newStream(socket.get_executor()),
          pong(socket.get_executor()) {}
    FakeTunnelServer::Impl& server;
    tcp::socket socket;
    std::deque<Bytes> out;
    Signal outReady;
    Signal outDrained;
    std::map<std::uint32_t, std::shared_ptr<ServerStream>> streams;
    std::deque<std::shared_ptr<ServerStream>> accepted;
    Signal newStream;
    Signal pong;
    std::uint32_t lastPong = 0;
    bool closed = false;
    // The encrypted control direction towards the client.
    std::unique_ptr<Cfb> encryptor;
    std::shared_ptr<ServerStream> controlStream;
    std::string runId;
    // Once set, `readLoop` stops taking bytes off the socket.
    bool deaf = false;  // hostile: the socket is no longer read

    // Byte 0 of the header, the version, stays 0. Only Data frames carry a payload; for other
    // types the length field holds a window delta or a ping value. Does nothing after shutdown.
    // Example: `send(kWindowUpdate, kAck, 1, 0)` queues 12 bytes.
    void send(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
              const std::uint8_t* payload = nullptr) {
        if (closed) return;
        Bytes b(12 + (type == kData ? length : 0));
        b[1] = type;
        b[2] = std::uint8_t(flags >> 8);
        b[3] = std::uint8_t(flags);
        put32(b.data() + 4, id);
        put32(b.data() + 8, length);
        if (payload) std::copy(payload, payload + length, b.begin() + 12);
        out.push_back(std::move(b));
        outReady.notify();
    }
    // Idempotent; records a non-empty reason as a protocol error. Closing the socket ends the
    // pending socket operations, and every signal is notified so each waiting coroutine wakes,
    // sees `closed` and finishes.
    void shutDown(const std::string& why) {
        if (closed) return;
        if (!why.empty()) server.record([&](Stats& s) { s.protocolErrors.push_back(why); });
        closed = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        for (auto& [id, st] : streams) {
            st->remoteEnded = true;
            st->readable.notify();
            st->writable.notify();
        }
        outReady.notify();
        newStream.notify();
        pong.notify();
    }
    // Handles one decoded frame; `payload` is used only for Data. A ping with SYN is answered by
    // an ACK that echoes its value, and an ACK is stored for `pingLoop`. Opening a stream and
    // carrying window, data or FIN/RST can come in a single frame, so the checks below run one
    // after another on the same header.
    void onHeader(const std::uint8_t* h, const std::uint8_t* payload) {
        const std::uint8_t type = h[1];
        const std::uint16_t flags = std::uint16_t(h[2] << 8 | h[3]);
        const std::uint32_t id = get32(h + 4);
        const std::uint32_t length = get32(h + 8);
        if (type == kPing) {
            if (flags & kSyn) send(kPing, kAck, 0, length);
            if (flags & kAck) {
                lastPong = length;
                pong.notify();
            }
            return;
        }
        if (type == kGoAway) {
            shutDown("");
            return;
        }
        std::shared_ptr<ServerStream> st;
        if (flags & kSyn) {
            // Client-opened streams have odd ids; an even or reused id is a protocol error.
            if (id % 2 == 0 || streams.count(id)) {
                shutDown("bad stream id " + std::to_string(id));
                return;
            }
            st = std::make_shared<ServerStream>(socket.get_executor(), id);
            st->session = weak_from_this();
            st->recvWindow = kInitialWindow + server.config.ackDelta;
            st->sendWindow = kInitialWindow;
            streams[id] = st;
            // Answers the SYN at once, granting the extra `ackDelta` on top of the initial window.
            send(kWindowUpdate, kAck, id, server.config.ackDelta);
            accepted.push_back(st);
            newStream.notify();
        } else {
            auto it = streams.find(id);
            if (it != streams.end()) st = it->second;
        }
        // Frames for unknown or already closed ids are dropped.
        if (type == kWindowUpdate && st) {
            st->sendWindow += length;
            st->writable.notify();
        }
        if (type == kData && st) {
            if (length > st->recvWindow) {
                shutDown("stream " + std::to_string(id) + " overran its receive window");
                return;
            }
            st->recvWindow -= length;
            st->inbox.insert(st->inbox.end(), payload, payload + length);
            st->readable.notify();
        }
        if (st && (flags & (kFin | kRst))) {
            st->remoteEnded = true;
            st->readable.notify();
            // Only a reset wakes writers; after FIN the server may still send.
            if (flags & kRst) st->writable.notify();
        }
    }
    // Appends each read to `buffer` and handles every complete frame; a partial frame stays for
    // the next read. While deaf it only waits on `outReady` to notice shutdown.
    awaitable<void> readLoop(std::shared_ptr<Session> self) {
        Bytes buffer;
        std::vector<std::uint8_t> chunk(64 * 1024);
        while (!closed) {
            if (deaf) {
                co_await outReady.wait();
                continue;
            }
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), tuple);
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
            std::size_t at = 0;
            while (!closed && buffer.size() - at >= 12) {
                const std::uint8_t* h = buffer.data() + at;
                const std::uint32_t length = get32(h + 8);
                if (h[1] == kData) {
                    // Checked before waiting for the payload, as the real server does.
                    auto it = streams.find(get32(h + 4));
                    // With a null payload, `onHeader` finds the overrun and shuts the session
                    // down; the break then ends the loop through `closed`.
                    if (it != streams.end() && length > it->second->recvWindow) {
                        onHeader(h, nullptr);
                        break;
                    }
                    if (buffer.size() - at < 12 + length) break;
                    onHeader(h, h + 12);
                    at += 12 + length;
                } else {
                    onHeader(h, nullptr);
                    at += 12;
                }
            }
            buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(at));
            // The frames of the final read are handled before a read error ends the loop.
            if (ec) break;
        }
        shutDown("");
        (void)self;
    }
    // Notifies `outDrained` after each batch; `flood` and the hostile body in `serveWork` pace
    // themselves on it.
    awaitable<void> writeLoop(std::shared_ptr<Session> self) {
        // Everything queued leaves in one gathered write, as the real server's buffered
        // writer does.
        std::deque<Bytes> batch;
        std::vector<asio::const_buffer> buffers;
        while (!closed) {
            if (out.empty()) {
                co_await outReady.wait();
                continue;
            }
            batch.clear();
            batch.swap(out);
            buffers.clear();
            for (const Bytes& b : batch) buffers.push_back(asio::buffer(b));
            auto [ec, n] = co_await asio::async_write(socket, buffers, tuple);
            outDrained.notify();
            if (ec) break;
        }
        shutDown("");
        (void)self;
    }
    // At every interval it sends a ping with the next value and waits up to `pingTimeout` for an
    // ACK with that same value; an earlier value does not count. A missing answer shuts the
    // session down.
    awaitable<void> pingLoop(std::shared_ptr<Session> self) {
        std::uint32_t value = 0;
        asio::steady_timer timer(socket.get_executor());
        while (!closed) {
            timer.expires_after(server.config.pingInterval);
            co_await timer.async_wait(tuple);
            if (closed) break;
            ++value;
            send(kPing, kSyn, 0, value);
            const auto deadline = std::chrono::steady_clock::now() + server.config.pingTimeout;
            while (!closed && lastPong != value) {
                if (!co_await waitWithin(pong, deadline)) break;
            }
            if (closed) break;
            if (lastPong != value) {
                shutDown("ping not answered");
                break;
            }
            server.record([](Stats& s) { ++s.pingsAnswered; });
        }
        (void)self;
    }
    // Hostile: stop reading and send `count` pings (or one-byte Data frames for stream 2,
    // which does not exist), as fast as the client takes them.
    awaitable<void> flood(std::shared_ptr<Session> self, std::uint64_t count, bool strayData) {
        deaf = true;  // after the read in progress
        Bytes block;
        const std::size_t size = strayData ? 13 : 12;
        for (int i = 0; i < 4096; ++i) {
            const std::uint8_t ping[12] = {0, kPing, 0, kSyn, 0, 0, 0, 0, 0, 0, 0, std::uint8_t(i)};
            const std::uint8_t data[13] = {0, kData, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 'x'};
            block.insert(block.end(), strayData ? data : ping, (strayData ? data : ping) + size);
        }
        std::uint64_t sent = 0;
        while (!closed && sent < count) {
            // Back-pressure: the flood waits for the writer to drain instead of growing `out`
            // without bound.
            if (out.size() >= 4) {
                co_await outDrained.wait();
                continue;
            }
            const std::uint64_t n = std::min<std::uint64_t>(4096, count - sent);
            out.emplace_back(block.begin(), block.begin() + std::ptrdiff_t(n * size));
            outReady.notify();
            sent += n;
            server.record([n](Stats& s) { s.hostilePingsSent += n; });
        }
        (void)self;
    }
    // Returns null only once the session is closed and no accepted stream is left.
    awaitable<std::shared_ptr<ServerStream>> accept() {
        while (accepted.empty() && !closed) co_await newStream.wait();
        if (accepted.empty()) co_return nullptr;
        auto st = accepted.front();
        accepted.pop_front();
        co_return st;
    }
    // An frp message on a stream that is plain (work streams, and control before login).
    static awaitable<std::optional<std::pair<char, Json>>> readFrame(ServerStream& st,
                                                                     Cfb* decryptor = nullptr) {
        Bytes head = co_await st.readExact(9);
        if (head.size() < 9) co_return std::nullopt;
        if (decryptor) head = decryptor->run(head);
        std::uint64_t length = 0;
        for (int i = 1; i <= 8; ++i) length = length << 8 | head[std::size_t(i)];
        if (length > 10240) co_return std::nullopt;  // the real server refuses longer messages
        Bytes body = co_await st.readExact(std::size_t(length));
        if (body.size() < length) co_return std::nullopt;
        if (decryptor) body = decryptor->run(body);
        Json json = length ? Json::parse(body.begin(), body.end(), nullptr, false) : Json::object();
        if (json.is_discarded()) co_return std::nullopt;
        co_return std::make_pair(char(head[0]), std::move(json));
    }
    // Does nothing before login has set up the encryptor. Each call encrypts one complete frame
    // synchronously before writing it, so the frames enter the cipher in call order.
    awaitable<void> sendControl(char type, const Json& body) {
        if (!controlStream || !encryptor) co_return;
        co_await controlStream->write(encryptor->run(frame(type, body)));
    }
};

// Waits until data, an end or a close arrives; at an end with an empty inbox it returns empty.
awaitable<Bytes> ServerStream::read(std::size_t max) {
    while (inbox.empty() && !remoteEnded && !closed) co_await readable.wait();
    const std::size_t n = std::min(max, inbox.size());
    Bytes out(inbox.begin(), inbox.begin() + std::ptrdiff_t(n));
    inbox.erase(inbox.begin(), inbox.begin() + std::ptrdiff_t(n));
    if (auto s = session.lock(); s && n > 0 && !closed) {
        // Credit goes back once half the window has been consumed, as the real server's
        // yamux does.
        owedCredit += std::uint32_t(n);
        // Example: ackDelta 0 gives a threshold of 131072 bytes; consuming that much sends one
        // Window Update for it and raises `recvWindow` by the same amount.
        if (owedCredit >= (kInitialWindow + s->server.config.ackDelta) / 2) {
            recvWindow += owedCredit;
            s->send(kWindowUpdate, 0, id, owedCredit);
            owedCredit = 0;
            if (isWork)
                s->server.record([](FakeTunnelServer::Stats& st) { ++st.windowUpdatesSent; });
        }
    }
    co_return out;
}

awaitable<Bytes> ServerStream::readExact(std::size_t n) {
    Bytes out;
    while (out.size() < n) {
        Bytes part = co_await read(n - out.size());
        // An empty part means the stream ended, so the result may be short.
        if (part.empty()) break;
        out.insert(out.end(), part.begin(), part.end());
    }
    co_return out;
}

// Cuts the bytes into Data frames of at most `sendWindow` bytes and waits for a Window Update when
// the window is empty. Returns false if the session or stream closes first, possibly after part of
// the bytes was sent.
awaitable<bool> ServerStream::write(Bytes bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto s = session.lock();
        if (!s || s->closed || closed) co_return false;
        if (sendWindow == 0) {
            co_await writable.wait();
            continue;
        }
        const std::uint32_t n = std::uint32_t(std::min<std::size_t>(sendWindow, bytes.size() - at));
        s->send(kData, 0, id, n, bytes.data() + at);
        sendWindow -= n;
        at += n;
    }
    co_return true;
}

void ServerStream::close() {
    if (closed) return;
    closed = true;
    readable.notify();
    writable.notify();
    if (auto s = session.lock()) {
        // The real server finishes a stream with a Window Update carrying FIN.
        s->send(kWindowUpdate, kFin, id, 0);
        // Once erased, later frames for this id are ignored.
        s->streams.erase(id);
    }
}

// Each connection gets no-delay, a stats entry and its read, write and ping loops; a pre-login
// ping flood is added when configured. `serveSession` then dispatches its streams.
awaitable<void> FakeTunnelServer::Impl::acceptClients() {
    while (true) {
        auto [ec, socket] = co_await control.async_accept(tuple);
        if (ec) break;
        // Like the real server, no Nagle delay on its connections.
        socket.set_option(tcp::no_delay(true));
        auto session = std::make_shared<Session>(*this, std::move(socket));
        {
            std::lock_guard lock(mutex);
            ++stats.sessions;
            ++stats.sessionsOpen;
            sessions.push_back(session);
        }
        asio::co_spawn(io, session->readLoop(session), asio::detached);
        asio::co_spawn(io, session->writeLoop(session), asio::detached);
        asio::co_spawn(io, session->pingLoop(session), asio::detached);
        if (config.hostile.pingsBeforeLogin > 0) {
            asio::co_spawn(io, session->flood(session, config.hostile.pingsBeforeLogin, false),
                           asio::detached);
        }
        asio::co_spawn(io, serveSession(session), asio::detached);
    }
}

// The first stream a client opens is served as control and every later one as a work connection.
// `sessionsOpen` drops only after the session has shut down.
awaitable<void> FakeTunnelServer::Impl::serveSession(std::shared_ptr<Session> session) {
    auto first = co_await session->accept();
    if (first) asio::co_spawn(io, serveControl(session, first), asio::detached);
    while (auto st = co_await session->accept()) {
        asio::co_spawn(io, serveWork(session, st), asio::detached);
    }
    while (!session->closed) co_await session->newStream.wait();
    record([](Stats& s) { --s.sessionsOpen; });
}

// Reads the plain Login. A wrong version or key is answered and only the control stream is closed.
// On success it assigns the run id, picks a random IV and sends LoginResp, the IV and `pool_count`
// encrypted requests in one write. It then reads the client's IV and decrypts every later message:
// proxy requests ('p') get an answer, heartbeats ('h') get '4'.
awaitable<void> FakeTunnelServer::Impl::serveControl(std::shared_ptr<Session> session,
                                                     std::shared_ptr<ServerStream> st) {
    auto login = co_await Session::readFrame(*st);
    if (!login || login->first != 'o') {
        session->shutDown("first control message is not Login");
        co_return;
    }
    record([&](Stats& s) { s.logins.push_back(login->second); });
    const Json& body = login->second;
    // Must equal the hex MD5 of the token followed by the decimal timestamp from the same message.
    const std::string key = body.value("privilege_key", "");
    const std::int64_t timestamp = body.value("timestamp", std::int64_t{0});
    std::string error;
    if (!versionAtLeast(body.value("version", ""), 0, 18, 0)) {
        error = "incompatible version";
    } else if (key != md5Hex(config.token + std::to_string(timestamp))) {
        error = "token in login doesn't match token from configuration";
    }
    if (!error.empty()) {
        record([](Stats& s) { ++s.loginsRefused; });
        co_await st->write(loginResp("", error));
        st->close();  // the stream, not the session
        co_return;
    }
    session->runId = "run-" + std::to_string(++runCounter);
    Bytes plainAnswer = loginResp(session->runId, "");
    const auto aesKey = keyOf(config.token);
    std::array<std::uint8_t, 16> iv{};
    RAND_bytes(iv.data(), 16);
    session->encryptor = std::make_unique<Cfb>(aesKey.data(), iv.data(), true);
    session->controlStream = st;
    // LoginResp, our IV and the pooled ReqWorkConn leave back to back, as observed.
    plainAnswer.insert(plainAnswer.end(), iv.begin(), iv.end());
    const int poolCount = body.value("pool_count", 0);
    for (int i = 0; i < poolCount; ++i) {
        // Encrypted with the session encryptor right after its creation, so these frames come
        // first in its cipher stream, ahead of any `sendControl`.
        const Bytes req = session->encryptor->run(frame('r', Json::object()));
        plainAnswer.insert(plainAnswer.end(), req.begin(), req.end());
    }
    co_await st->write(std::move(plainAnswer));

    const Bytes clientIv = co_await st->readExact(16);
    // A client that ends before sending its IV just leaves the control loop unstarted.
    if (clientIv.size() < 16) co_return;
    Cfb decryptor(aesKey.data(), clientIv.data(), false);
    bool firstEncrypted = true;
    while (auto message = co_await Session::readFrame(*st, &decryptor)) {
        const char type = message->first;
        const Json& msg = message->second;
        if (firstEncrypted) {
            firstEncrypted = false;
            record([&](Stats& s) { s.firstEncryptedControlWasIvAndNewProxy = type == 'p'; });
        }
        if (type == 'p') {
            record([&](Stats& s) { s.newProxies.push_back(msg); });
            const int asked = msg.value("remote_port", -1);
            ProxyAnswer answer;
            if (config.onNewProxy) {
                answer = config.onNewProxy(asked);
            } else {
                // Without a callback, port 0 is answered with ":20000"; any other port is echoed.
                answer.remoteAddr = ":" + std::to_string(asked == 0 ? 20000 : asked);
            }
            Json resp = Json::object();
            resp["proxy_name"] = msg.value("proxy_name", "");
            if (answer.error.empty()) {
                resp["remote_addr"] = answer.remoteAddr;
                current = session;
            } else {
                resp["error"] = answer.error;
            }
            co_await session->sendControl('2', resp);
            if (answer.error.empty()) {
                if (config.hostile.reqWorkConns > 0) {
                    asio::co_spawn(io, requestFlood(session), asio::detached);
                }
                for (const auto& [count, stray] :
                     {std::pair{config.hostile.pingsAfterLogin, false},
                      std::pair{config.hostile.strayDataAfterLogin, true}}) {
                    if (count > 0) {
                        asio::co_spawn(io, session->flood(session, count, stray), asio::detached);
                    }
                }
            }
        } else if (type == 'h') {
            record([](Stats& s) { ++s.clientPings; });
            co_await session->sendControl('4', Json::object());
        }
    }
    if (!session->closed) session->shutDown("");
}

// Sends one request every 10 ms, checking the stats, until the first work connection is received,
// then all the remaining requests back to back.
awaitable<void> FakeTunnelServer::Impl::requestFlood(std::shared_ptr<Session> session) {
    // Requests before the client has started serving are ignored by it: one at a time until
    // the first work connection arrives, then the rest at once.
    int left = config.hostile.reqWorkConns;
    asio::steady_timer timer(io);
    auto received = [this] {
        std::lock_guard lock(mutex);
        return stats.workConnsReceived;
    };
    while (left > 0 && !session->closed && received() == 0) {
        co_await session->sendControl('r', Json::object());
        --left;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(tuple);
    }
    for (; left > 0 && !session->closed; --left) co_await session->sendControl('r', Json::object());
}

// The first frame must be 'w' with this session's run id, or the stream is closed. A valid stream
// then either gets the hostile oversized body, is left unanswered until the client ends it, or
// joins the pool.
awaitable<void> FakeTunnelServer::Impl::serveWork(std::shared_ptr<Session> session,
                                                  std::shared_ptr<ServerStream> st) {
    st->isWork = true;
    auto message = co_await Session::readFrame(*st);
    if (!message || message->first != 'w' ||
        message->second.value("run_id", "") != session->runId) {
        st->close();
        co_return;
    }
    record([](Stats& s) { ++s.workConnsReceived; });
    if (config.hostile.earlyBodyBytes > 0) {
        // The header of an 8 MiB message, then its body in pieces for as long as the client
        // grants window and keeps the stream.
        Bytes head = frame('x', Json::object());
        // Puts 8 MiB into the low four bytes of the length; the resize drops the "{}" body,
        // leaving a bare 9-byte header.
        put32(head.data() + 5, 8u << 20);
        head.resize(9);
        record([](Stats& s) { ++s.hostileBodiesSent; });
        co_await st->write(std::move(head));
        const Bytes piece(64 * 1024, 'b');
        std::size_t sent = 0;
        using namespace asio::experimental::awaitable_operators;
        while (sent < config.hostile.earlyBodyBytes && !st->remoteEnded && !st->closed &&
               !session->closed) {
            // Waits while the window is empty or more than 8 frames are queued; any of the three
            // signals lets it recheck.
            if (st->sendWindow == 0 || session->out.size() > 8) {
                co_await (st->writable.wait() || st->readable.wait() || session->outDrained.wait());
                continue;
            }
            const auto n = std::uint32_t(std::min<std::size_t>(
                {piece.size(), config.hostile.earlyBodyBytes - sent, st->sendWindow}));
            session->send(kData, 0, st->id, n, piece.data());
            st->sendWindow -= n;
            sent += n;
        }
        while (!st->remoteEnded && !st->closed) co_await st->readable.wait();
        if (st->remoteEnded && !session->closed)
            record([](Stats& s) { ++s.workStreamsFinishedByClient; });
        co_return;
    }
    if (!config.answerNewWorkConn) {
        // Left without StartWorkConn: the client must give up on it.
        while (!st->remoteEnded && !st->closed) co_await st->readable.wait();
        if (st->remoteEnded && !session->closed)
            record([](Stats& s) { ++s.workStreamsFinishedByClient; });
        co_return;
    }
    // `workReady` wakes users waiting in `serveUser`.
    pool.push_back(st);
    workReady.notify();
}

awaitable<void> FakeTunnelServer::Impl::acceptUsers() {
    while (true) {
        auto [ec, user] = co_await publicListener.async_accept(tuple);
        if (ec) break;
        asio::co_spawn(io, serveUser(std::move(user)), asio::detached);
    }
}

// Takes a pooled work stream, or asks the current session for one and waits until
// `userWaitForWorkConn` runs out. It then asks for a replacement, sends StartWorkConn with the
// user's first bytes and relays data both ways until one side ends.
awaitable<void> FakeTunnelServer::Impl::serveUser(tcp::socket user) {
    if (config.userSendBuffer > 0) {
        user.set_option(asio::socket_base::send_buffer_size(config.userSendBuffer));
    }
    user.set_option(tcp::no_delay(true));
    const auto deadline = std::chrono::steady_clock::now() + config.userWaitForWorkConn;
    auto requestWorkConn = [this]() -> awaitable<void> {
        // No request is sent when no session owns the proxy or that session is closed.
        if (auto s = current.lock(); s && !s->closed) co_await s->sendControl('r', Json::object());
    };
    auto fromPool = [this]() -> std::shared_ptr<ServerStream> {
        while (!pool.empty()) {
            auto candidate = pool.front();
            pool.pop_front();
            if (!candidate->closed && !candidate->remoteEnded) return candidate;
        }
        return nullptr;
    };
    std::shared_ptr<ServerStream> work = fromPool();
    if (!work) {
        // None ready: ask for one and wait for it, as long as a user is kept waiting.
        co_await requestWorkConn();
        while (!work) {
            // Returning drops the user: the socket closes when the coroutine frame is destroyed.
            if (!co_await waitWithin(workReady, deadline)) co_return;  // the user is dropped
            work = fromPool();
        }
    }
    // A replacement for the pool.
    co_await requestWorkConn();

    // Whatever the user sent at once travels right behind StartWorkConn.
    Bytes first(64 * 1024);
    std::size_t firstLength = 0;
    {
        // If the user sends nothing within `firstBytesWait`, the timer cancels the read and `n` is
        // 0, so StartWorkConn goes alone. `readDone` keeps a late timer from cancelling a later
        // read. The shared_ptrs let the timer coroutine outlive this block.
        auto limit = std::make_shared<asio::steady_timer>(io, config.firstBytesWait);
        auto readDone = std::make_shared<bool>(false);
        tcp::socket* raw = &user;
        asio::co_spawn(
            io,
            [limit, raw, readDone]() -> awaitable<void> {
                auto [ec] = co_await limit->async_wait(tuple);
                if (!ec && !*readDone) raw->cancel();
            },
            asio::detached);
        auto [ec, n] = co_await user.async_read_some(asio::buffer(first), tuple);
        *readDone = true;
        limit->cancel();
        firstLength = n;
    }
    Bytes start = startWorkConn(user);
    start.insert(start.end(), first.begin(), first.begin() + std::ptrdiff_t(firstLength));
    co_await work->write(std::move(start));

    // Captures locals by reference; `serveUser` waits for `tunnelDone` before it returns, so they
    // outlive this coroutine.
    auto userToTunnel = [&]() -> awaitable<void> {
        std::vector<std::uint8_t> buffer(64 * 1024);
        while (true) {
            auto [ec, n] = co_await user.async_read_some(asio::buffer(buffer), tuple);
            if (n > 0 &&
                !co_await work->write(Bytes(buffer.begin(), buffer.begin() + std::ptrdiff_t(n))))
                break;
            if (ec) break;
        }
        work->close();
    };
    bool tunnelDone = false;
    Signal finished(io.get_executor());
    asio::co_spawn(io, userToTunnel(), [&](std::exception_ptr) {
        tunnelDone = true;
        finished.notify();
    });
    // Tunnel to user, until the stream ends or a write to the user fails.
    while (true) {
        Bytes chunk = co_await work->read(64 * 1024);
        if (chunk.empty()) break;
        auto [ec, n] = co_await asio::async_write(user, asio::buffer(chunk), tuple);
        if (ec) break;
    }
    // Half-closes towards the user, ends the work stream, then cancels the user read so
    // `userToTunnel` finishes; the socket is closed only after it has.
    boost::system::error_code ignored;
    user.shutdown(tcp::socket::shutdown_send, ignored);
    work->close();
    user.cancel(ignored);
    while (!tunnelDone) co_await finished.wait();
    user.close(ignored);
}

FakeTunnelServer::FakeTunnelServer() : FakeTunnelServer(Config{}) {}

// Binds both listeners to ephemeral loopback ports, so `_port` and `_publicPort` are known before
// the io thread starts. The thread holds a shared_ptr to the Impl for as long as `run` lasts.
FakeTunnelServer::FakeTunnelServer(Config config)
    : _impl(std::make_shared<Impl>(std::move(config))) {
    const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    for (tcp::acceptor* a : {&_impl->control, &_impl->publicListener}) {
        a->open(any.protocol());
        a->set_option(tcp::acceptor::reuse_address(true));
        a->bind(any);
        a->listen();
    }
    _port = _impl->control.local_endpoint().port();
    _publicPort = _impl->publicListener.local_endpoint().port();
    asio::co_spawn(_impl->io, _impl->acceptClients(), asio::detached);
    asio::co_spawn(_impl->io, _impl->acceptUsers(), asio::detached);
    _thread = std::thread([impl = _impl] { impl->io.run(); });
}

// Runs the teardown on the io thread, where the acceptors and sessions live; `io.stop` ends `run`
// and the join waits for it.
FakeTunnelServer::~FakeTunnelServer() {
    asio::post(_impl->io, [impl = _impl] {
        boost::system::error_code ignored;
        impl->control.close(ignored);
        impl->publicListener.close(ignored);
        for (auto& weak : impl->sessions) {
            if (auto s = weak.lock()) s->shutDown("");
        }
        impl->io.stop();
    });
    _thread.join();
}

FakeTunnelServer::Stats FakeTunnelServer::stats() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->stats;
}

// Polls a fresh copy of the stats every 5 ms; the predicate is checked once more after the limit
// has passed.
bool FakeTunnelServer::waitFor(const std::function<bool(const Stats&)>& predicate,
                               std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (predicate(stats())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Blocks until the io thread has run the lambda, so `done`, captured by reference, is still alive
// when it is set. The pool is emptied so no later user gets a stream from a dropped session.
void FakeTunnelServer::dropSessions() {
    std::promise<void> done;
    asio::post(_impl->io, [impl = _impl, &done] {
        for (auto& weak : impl->sessions) {
            if (auto s = weak.lock()) s->shutDown("");
        }
        impl->pool.clear();
        done.set_value();
    });
    done.get_future().wait();
}

// Only the control listener closes: new clients are refused, while existing sessions and the
// public port stay up.
void FakeTunnelServer::closeListener() {
    std::promise<void> done;
    asio::post(_impl->io, [impl = _impl, &done] {
        boost::system::error_code ignored;
        impl->control.close(ignored);
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace quillaby::testing
