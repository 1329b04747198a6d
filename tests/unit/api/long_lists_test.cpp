// Long lists (a meter's readings, the meters) go out in pieces. Whatever the framing (one
// body, chunks, HTTP/1.0, gzip, the tunnel's listener), the client must get the same text
// that the list built whole in one query gives, record for record; a list that fits in one
// piece goes out as one body with its length.
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/beast/core/tcp_stream.hpp>

#include "api/compression.h"
#include "api/limits.h"
#include "api/long_lists.h"
#include "api_harness.h"
#include "db/sqlite.h"
#include "util/json/json_writer.h"

namespace quillaby::api::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The list built whole from the queries that the routes answered with before they sent
// pieces: these are the texts the app has always got.
std::string wholeReadings(db::ServerDatabase& db, std::int64_t ertId, std::int64_t limit) {
    util::JsonWriter out;
    out.beginArray();
    if (const auto meterId = db.getMeterIdByErtId(ertId)) {
        for (const auto& r : db.recentReadings(*meterId, limit)) {
            out.beginObject()
                .field("consumption", r.consumption)
                .field("timestamp", r.timestamp)
                .field("protocol", r.protocol)
                .endObject();
        }
    }
    out.endArray();
    return out.take();
}

std::string wholeMeters(db::ServerDatabase& db) {
    util::JsonWriter out;
    out.beginArray();
    for (const auto& m : db.allMeters()) {
        if (m.hidden) continue;
        out.beginObject()
            .field("id", m.id)
            .field("ert_id", m.ertId)
            .field("name", m.name)
            .field("kind", m.kind)
            .field("protocol", m.protocol)
            .field("address_id", m.addressId)
            .field("address", nullptr)
            .field("added_at", m.addedAt)
            .field("unit_cost", nullptr)
            .endObject();
    }
    out.endArray();
    return out.take();
}

// The plain text of a whole gzip stream, or of the start of one when `whole` is false
// (what a client can unpack of the bytes it has); nullopt when the bytes are no such thing.
std::optional<std::string> gunzip(std::string_view packed, bool whole = true) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    std::string out;
    std::array<char, 64 * 1024> buffer;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
        zs.avail_out = static_cast<uInt>(buffer.size());
        rc = inflate(&zs, Z_SYNC_FLUSH);
        out.append(buffer.data(), buffer.size() - zs.avail_out);
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0) break;
    }
    inflateEnd(&zs);
    if (whole ? rc != Z_STREAM_END : (rc != Z_OK && rc != Z_BUF_ERROR)) return std::nullopt;
    return out;
}

// One exchange on a fresh connection: the answers to `requests` (sent together), with the
// size of every chunk of each.
struct Received {
    Response response;
    std::vector<std::size_t> chunks;
};

std::vector<Received> exchange(std::uint16_t port, const std::string& requests,
                               const std::vector<bool>& head) {
    asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(stream.socket(), asio::buffer(requests));
    boost::beast::flat_buffer buffer;
    std::vector<Received> answers;
    for (const bool isHead : head) {
        Received received;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.skip(isHead);
        auto onChunk = [&](std::uint64_t size, auto, boost::system::error_code&) {
            if (size > 0) received.chunks.push_back(static_cast<std::size_t>(size));
        };
        parser.on_chunk_header(onChunk);
        // A server that stalls fails the test instead of hanging it.
        stream.expires_after(10s);
        boost::system::error_code result = asio::error::would_block;
        http::async_read(stream, buffer, parser,
                         [&](boost::system::error_code ec, std::size_t) { result = ec; });
        io.restart();
        io.run();
        if (result) throw std::runtime_error("no whole answer: " + result.message());
        received.response = parser.release();
        answers.push_back(std::move(received));
    }
    return answers;
}

// The text of the first `records` records of a list, as its first piece carries it.
std::string firstRecords(const std::string& list, std::int64_t records) {
    std::size_t at = 0;
    for (std::int64_t i = 0; i < records; ++i) at = list.find('}', at) + 1;
    return list.substr(0, at);
}

struct Framing {
    const char* name;
    unsigned version;  // 10 or 11
    bool gzip;
    bool tunnel;  // asked on the tunnel's listener
};

const Framing kFramings[] = {
    {"Plain", 11, false, false},    {"Gzip", 11, true, false},
    {"Http10", 10, false, false},   {"Http10Gzip", 10, true, false},
    {"TunnelGzip", 11, true, true}, {"TunnelPlain", 11, false, true},
};

struct ListCase {
    const char* name;
    std::string target;
    // Records the list holds, and per piece.
    std::int64_t records;
    std::int64_t perPiece;
};

// Asks for `c` with every framing, GET and HEAD, and checks text and framing against the
// list built whole.
void checkList(std::uint16_t port, std::uint16_t tunnelPort, const ListCase& c,
               const std::string& expected) {
    const std::int64_t pieces =
        std::max<std::int64_t>(1, (c.records + c.perPiece - 1) / c.perPiece);
    for (const Framing& f : kFramings) {
        SCOPED_TRACE(std::string(c.name) + " " + f.name);
        const std::string version = f.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
        std::string fields = "Host: x\r\n";
        if (f.gzip) fields += "Accept-Encoding: gzip\r\n";
        if (f.version == 10) fields += "Connection: keep-alive\r\n";
        // HEAD first, on the same connection as the GET after it: a body after the header
        // of the HEAD answer would be read as the start of the next one.
        const std::string requests = "HEAD " + c.target + " " + version + "\r\n" + fields + "\r\n" +
                                     "GET " + c.target + " " + version + "\r\n" + fields +
                                     "Connection: close\r\n\r\n";
        const auto answers = exchange(f.tunnel ? tunnelPort : port, requests, {true, false});
        const Response& head = answers[0].response;
        const Response& get = answers[1].response;
        ASSERT_EQ(get.result_int(), 200u);
        ASSERT_EQ(head.result_int(), 200u);
        const bool packed = get[http::field::content_encoding] == "gzip";
        const std::string text = packed ? gunzip(get.body()).value_or("not gzip") : get.body();
        EXPECT_EQ(text.size(), expected.size());
        EXPECT_TRUE(text == expected)
            << "the texts differ from byte "
            << std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first -
                   text.begin();
        EXPECT_EQ(head[http::field::content_encoding], get[http::field::content_encoding]);
        EXPECT_EQ(head[http::field::transfer_encoding], get[http::field::transfer_encoding]);
        const bool chunked = pieces > 1 && f.version == 11;
        if (!chunked) {
            // As before pieces: one body with its length, compressed from a kilobyte on.
            EXPECT_TRUE(answers[1].chunks.empty());
            EXPECT_EQ(get[http::field::content_length], std::to_string(get.body().size()));
            EXPECT_EQ(head[http::field::content_length], get[http::field::content_length]);
            EXPECT_EQ(packed, f.gzip && expected.size() >= kGzipMinBytes);
            continue;
        }
        EXPECT_EQ(get.count(http::field::content_length), 0u);
        EXPECT_EQ(head.count(http::field::content_length), 0u);
        EXPECT_EQ(packed, f.gzip);
        // One chunk per piece, and each one complete on arrival: the first chunk alone
        // unpacks to the whole first piece.
        ASSERT_EQ(static_cast<std::int64_t>(answers[1].chunks.size()), pieces);
        const std::string firstChunk = get.body().substr(0, answers[1].chunks.front());
        const std::string firstPiece = packed ? gunzip(firstChunk, false).value_or("") : firstChunk;
        EXPECT_EQ(firstPiece, firstRecords(expected, c.perPiece));
    }
}

class LongListsTest : public ::testing::Test {
  protected:
    // Readings of one meter, `apart` from each other (zero: all at one instant), with
    // consumptions from `consumption(i)`, inserted in one transaction.
    void addReadings(std::int64_t ertId, int count, std::chrono::microseconds apart,
                     const std::function<std::int64_t(int)>& consumption) {
        auto& db = harness.database();
        db::Transaction transaction(db.connection(), db::Transaction::Behavior::immediate);
        for (int i = 0; i < count; ++i) {
            clock.setAgo(apart * (count - i) + 1h);
            db.insertReading(ertId, 7, i % 3 == 0 ? "R900" : "SCM", consumption(i));
        }
        transaction.commit();
        clock.set(baseTime());
    }

    TestClock clock;
    ApiHarness harness;
};

TEST_F(LongListsTest, ReadingsAreTheWholeListInEveryFraming) {
    const std::int64_t page = kReadingsPerPiece;
    const auto rising = [](int i) { return 1000 + i; };
    addReadings(1, 1, 1min, rising);
    addReadings(2, static_cast<int>(page), 1min, rising);
    addReadings(3, static_cast<int>(page) + 1, 1min, rising);
    addReadings(4, 10'005, 1s, rising);
    // Equal times across the piece boundaries; equal consumptions among them too, which
    // only the row order tells apart, and a counter that went back (a reset).
    addReadings(5, 150, 1min, rising);
    addReadings(5, static_cast<int>(2 * page), 0s, [](int i) { return (i * 7919) % 13; });
    addReadings(5, 150, 0s, [](int i) { return 5'000 - i; });
    harness.start();
    auto& db = harness.database();
    const std::vector<ListCase> cases = {
        {"UnknownMeter", "/api/meters/777/readings?limit=10000", 0, page},
        {"LimitZero", "/api/meters/4/readings?limit=0", 0, page},
        {"OneReading", "/api/meters/1/readings", 1, page},
        {"ExactlyOnePiece", "/api/meters/2/readings?limit=-1", page, page},
        {"OnePieceAndOne", "/api/meters/3/readings?limit=10000", page + 1, page},
        {"LimitOfOnePiece", "/api/meters/4/readings?limit=" + std::to_string(page), page, page},
        {"LimitOfOnePieceAndOne", "/api/meters/4/readings?limit=" + std::to_string(page + 1),
         page + 1, page},
        {"TheServerMaximum", "/api/meters/4/readings?limit=10000", 10'000, page},
        {"NoLimitIsTheMaximum", "/api/meters/4/readings?limit=-1", 10'000, page},
        {"EqualTimesAcrossPieces", "/api/meters/5/readings?limit=-1", 2 * page + 300, page},
    };
    for (const ListCase& c : cases) {
        const auto ert = std::stoll(c.target.substr(c.target.find("meters/") + 7));
        const auto limitAt = c.target.find("limit=");
        const std::int64_t limit =
            limitAt == std::string::npos ? 200 : std::stoll(c.target.substr(limitAt + 6));
        const std::string expected = harness.onServer(
            [&] { return wholeReadings(db, ert, limit < 0 ? 10'000 : std::min(limit, 10'000L)); });
        ASSERT_EQ(static_cast<std::int64_t>(std::count(expected.begin(), expected.end(), '{')),
                  c.records)
            << c.name;
        checkList(harness.port(), harness.api().tunnelPort(), c, expected);
    }
}

// The meters' list: oldest registration first, meters registered in one instant in row
// order across a piece boundary, meters hidden by the owner left out.
TEST_F(LongListsTest, MetersAreTheWholeListInEveryFraming) {
    const std::int64_t page = kMetersPerPiece;
    struct Case {
        const char* name;
        int meters;
        int hidden;  // every n-th meter, 0 for none
        std::int64_t listed;
    };
    const Case cases[] = {
        {"None", 0, 0, 0},
        {"ExactlyOnePiece", static_cast<int>(page), 0, page},
        {"OnePieceAndOne", static_cast<int>(page) + 1, 0, page + 1},
        {"OnePieceAndOneHidden", static_cast<int>(page) + 1, static_cast<int>(page) + 1, page},
        {"SeveralPiecesSomeHidden", static_cast<int>(3 * page) + 30, 7,
         3 * page + 30 - (3 * page + 30) / 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiHarness fresh;
        auto& db = fresh.database();
        {
            db::Transaction transaction(db.connection(), db::Transaction::Behavior::immediate);
            for (int i = 0; i < c.meters; ++i) {
                // Five meters an instant, the instants not in the order of registration.
                clock.setAgo(std::chrono::seconds((i / 5) % 2 == 0 ? 1000 + i / 5 : 500 - i / 5));
                db.insertReading(70'000 + i, i % 2 == 0 ? 7 : 2, "SCM", i);
            }
            if (c.hidden > 0)
                db.connection().exec("UPDATE meters SET hidden=1 WHERE id % " +
                                     std::to_string(c.hidden) + " = 0");
            transaction.commit();
        }
        clock.set(baseTime());
        fresh.start();
        const std::string expected = fresh.onServer([&] { return wholeMeters(db); });
        ASSERT_EQ(static_cast<std::int64_t>(std::count(expected.begin(), expected.end(), '{')),
                  c.listed);
        checkList(fresh.port(), fresh.api().tunnelPort(), {c.name, "/api/meters", c.listed, page},
                  expected);
    }
}

// Answers far longer than the kernel's socket buffers take, to clients that do not read.
class SlowClientsTest : public ::testing::Test {
  protected:
    static constexpr std::int64_t kReadings = 120'000;  // about 9 MB, beyond any send buffer

    void start(ServerLimits limits) {
        limits.maxReadings = kReadings;
        setServerLimitsForTesting(limits);
        auto& db = harness.database();
        db.insertReading(9, 7, "SCM", 1);
        db.connection().exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kReadings - 1) +
            ") INSERT INTO readings(meter_id, consumption, timestamp, protocol) "
            "SELECT 1, 1000 + i, strftime('%Y-%m-%dT%H:%M:%f', 1700000000 + i, 'unixepoch'), "
            "'SCM' FROM n");
        harness.start();
        setServerLimitsForTesting(std::nullopt);
        expected = harness.onServer([&] { return wholeReadings(db, 9, kReadings); });
    }

    // A connection that asks for the whole list and reads nothing until told to.
    std::unique_ptr<tcp::socket> ask() {
        auto socket = std::make_unique<tcp::socket>(io);
        socket->open(tcp::v4());
        socket->set_option(asio::socket_base::receive_buffer_size(4096));
        socket->connect(tcp::endpoint(asio::ip::address_v4::loopback(), harness.port()));
        asio::write(*socket, asio::buffer(get));
        return socket;
    }

    // The whole list when the answer on `socket` is complete; otherwise how it ended.
    std::string readAnswer(tcp::socket& socket) {
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        boost::system::error_code ec;
        http::read_header(socket, buffer, parser, ec);
        while (!ec && !parser.is_done()) http::read_some(socket, buffer, parser, ec);
        if (ec) return "ended: " + ec.message();
        return parser.get().body();
    }

    const std::string get =
        "GET /api/meters/9/readings?limit=-1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    TestClock clock;
    ApiHarness harness;
    asio::io_context io;
    std::string expected;
};

// Each client that does not read holds one piece, counted in the bound: room for two here.
// The third one's piece closes one connection; the other two still get their whole answers
// once they read.
TEST_F(SlowClientsTest, APieceWaitingForItsClientCountsInTheBound) {
    ServerLimits limits = kServerLimits;
    limits.maxAnswerBytes = 2 * kReadingsPerPiece * 80 + 8 * 1024;
    start(limits);
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int i = 0; i < 2; ++i) clients.push_back(ask());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(harness.onServer([&] { return harness.api().evictedConnections(); }), 0u);
    clients.push_back(ask());
    const auto patience = std::chrono::steady_clock::now() + 10s;
    while (harness.onServer([&] { return harness.api().evictedConnections(); }) == 0 &&
           std::chrono::steady_clock::now() < patience)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(harness.onServer([&] { return harness.api().evictedConnections(); }), 1u);
    int whole = 0;
    for (auto& client : clients) {
        const std::string answer = readAnswer(*client);
        if (answer == expected) {
            ++whole;
        } else {
            // Cut short, never passed off as a shorter list.
            EXPECT_TRUE(answer.starts_with("ended: ")) << answer.substr(0, 100);
        }
    }
    EXPECT_EQ(whole, 2);
}

// A client that stalls for less than the write time limit of a piece, but longer than that of
// the whole answer, gets it cut short.
TEST_F(SlowClientsTest, AStallingReaderIsCutOffAtTheAnswerTimeLimit) {
    ServerLimits limits = kServerLimits;
    limits.answerTimeout = 1s;
    start(limits);
    auto stalling = ask();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(readAnswer(*stalling).starts_with("ended: "));
    // A reader at full speed gets it all.
    auto fast = ask();
    EXPECT_TRUE(readAnswer(*fast) == expected);
}

}  // namespace
}  // namespace quillaby::api::testing
