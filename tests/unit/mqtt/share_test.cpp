// Sharing against a real mosquitto broker: the household's readings only, in row order, the
// position kept in the settings as the broker acknowledges, and a database whose row ids
// start again (the file was replaced under the running server) shared from its own start.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "db/async/async_database.h"
#include "db/server_database.h"
#include "db/settings.h"
#include "mqtt/reading_share.h"
#include "mqtt_broker.h"

namespace quillaby::mqtt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::MosquittoBroker;
using testing::onTopic;
using testing::ReceivedMessage;
using testing::TempDir;
using testing::TestSubscriber;

constexpr char kTopic[] = "quillaby/00aa11bb22cc/readings";

class ReadingShareTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MqttConfig config;
        config.host = "127.0.0.1";
        config.port = broker.port();
        ReadingShare::Options options;
        options.saveEvery = 50ms;
        options.idle = 50ms;
        database.setListedMeters({31});
        share = std::make_unique<ReadingShare>(io.get_executor(), database, ShareMode::household,
                                               nullptr, options);
        ClientOptions client;
        client.onShareAcked = share->ackHandler();
        mqtt = std::make_unique<MqttClient>(
            config, Topics{"quillaby", "homeassistant", "00aa11bb22cc"}, nullptr, client);
    }
    void TearDown() override {
        mqtt->stop(0ms);
        share.reset();
        turn(10ms);
    }
    // Runs the loop for a while, also after it ran out of work.
    void turn(std::chrono::milliseconds span) {
        io.restart();
        io.run_for(span);
    }

    // Stores a reading as the server's store does and tells the share; returns its row id.
    std::int64_t store(std::int64_t ert, std::int64_t consumption) {
        const std::int64_t id = run(database.write(
            [=](db::ServerDatabase& d) { return d.insertReading(ert, 7, "SCM", consumption); }));
        share->stored(id, ert);
        return id;
    }
    template <typename T>
    T run(asio::awaitable<T> work) {
        std::optional<T> out;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            out = std::move(value);
        });
        while (!out) turn(5ms);
        return *out;
    }
    // The reading ids that arrived on the topic, in order.
    std::vector<std::int64_t> idsUntil(std::size_t count) {
        std::vector<std::int64_t> ids;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            turn(20ms);
            ids.clear();
            for (const auto& m : onTopic(sub.messages(), kTopic))
                ids.push_back(json::parse(m.payload)["reading_id"].get<std::int64_t>());
            if (ids.size() >= count) break;
        }
        return ids;
    }
    std::int64_t kept() {
        return run(database.read(
                       [](db::ServerDatabase& d) { return db::Settings(d).shareLastAcked(); }))
            .value_or(-1);
    }

    MosquittoBroker broker{{}};
    TestSubscriber sub{broker.port(), "quillaby/+/readings"};
    TempDir dir;
    db::AsyncDatabase database{dir.file("share.db")};
    asio::io_context io;
    std::unique_ptr<ReadingShare> share;
    std::unique_ptr<MqttClient> mqtt;
};

TEST_F(ReadingShareTest, TheHouseholdsReadingsGoInOrderAndTheRestartedFileFromItsStart) {
    store(31, 1);  // before sharing began: not sent
    mqtt->start();
    share->start(*mqtt, kTopic);
    const std::int64_t a = store(31, 2);
    store(77, 5);  // a neighbour's meter
    const std::int64_t b = store(31, 3);
    EXPECT_EQ(idsUntil(2), (std::vector<std::int64_t>{a, b}));
    // Everything up to the neighbour's row after b is done, and kept.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (kept() != b && std::chrono::steady_clock::now() < end) turn(20ms);
    EXPECT_EQ(kept(), b);
    EXPECT_EQ(share->stats().lastAcked, b);
    EXPECT_EQ(share->stats().pending, 0u);

    // Another file: its rows start again at 1 and it has no position of its own.
    run(database.write([](db::ServerDatabase& d) {
        d.connection().exec(
            "DELETE FROM readings; DELETE FROM sqlite_sequence WHERE name = 'readings'; "
            "DELETE FROM settings WHERE key = 'mqtt_share_last_acked_id'");
        return 0;
    }));
    sub.clear();
    EXPECT_EQ(store(31, 4), 1);
    EXPECT_EQ(store(31, 5), 2);
    EXPECT_EQ(idsUntil(2), (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace quillaby::mqtt
