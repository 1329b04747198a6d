/*
 * Checks that IqStream hands data, errors and its end to subscribers later on the executor, never
 * inside the publishing call. Delivery goes to whichever subscribers exist when the queued event
 * runs, in publish order. A closed stream drops later data, and a subscriber receives the shared
 * block itself rather than a copy.
 */
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "radio/iq_stream.h"

namespace quillaby::radio {
namespace {

// Records every event as "<who> data|error|end ..." in one vector, so the order across subscribers
// can be compared in one check.
struct Recorder {
    std::vector<std::string> events;
    IqStream::Handlers handlers(const std::string& who) {
        return {
            [this, who](SampleBlockPtr b) {
                events.push_back(who + " data " + std::to_string(b->size()));
            },
            [this, who](const std::string& e) { events.push_back(who + " error " + e); },
            [this, who] { events.push_back(who + " end"); },
        };
    }
};

TEST(IqStream, DispatchesLaterToTheSubscribersPresentThen) {
    boost::asio::io_context io;
    IqStream stream(io.get_executor());
    Recorder r;

    // Dispatched with no subscribers, this block is lost; a, which subscribes afterwards, never
    // sees a block of 10.
    stream.publishData(std::make_shared<const SampleBlock>(10));  // nobody listens at dispatch
    io.run();
    io.restart();

    stream.subscribe(r.handlers("a"));
    stream.publishData(std::make_shared<const SampleBlock>(20));
    stream.subscribe(r.handlers("b"));  // arrives before dispatch: gets the event too
    EXPECT_TRUE(r.events.empty()) << "dispatch must wait for the publisher to return";
    stream.publishError("Bulk read ended: 5 (error_5)");
    // Closing twice still yields one end per subscriber.
    stream.close();
    stream.close();
    stream.publishData(std::make_shared<const SampleBlock>(30));  // after close: dropped
    io.run();

    EXPECT_EQ(r.events, (std::vector<std::string>{
                            "a data 20", "b data 20", "a error Bulk read ended: 5 (error_5)",
                            "b error Bulk read ended: 5 (error_5)", "a end", "b end"}));
    EXPECT_TRUE(stream.closed());
}

TEST(IqStream, TheBlockItselfIsHandedOnNotACopy) {
    boost::asio::io_context io;
    IqStream stream(io.get_executor());
    auto block = std::make_shared<const SampleBlock>(65536);
    const std::uint8_t* seen = nullptr;
    // Empty error and end handlers are accepted; only data is watched.
    stream.subscribe({[&](SampleBlockPtr b) { seen = b->data(); }, {}, {}});
    stream.publishData(block);
    io.run();
    EXPECT_EQ(seen, block->data());
}

}  // namespace
}  // namespace quillaby::radio
