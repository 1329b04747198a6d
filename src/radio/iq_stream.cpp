#include "radio/iq_stream.h"

#include <boost/asio/post.hpp>

namespace quillaby::radio {

IqStream::IqStream(boost::asio::any_io_executor executor) : _executor(std::move(executor)) {}

void IqStream::subscribe(Handlers handlers) {
    if (_closed) return;
    _subscribers.push_back(std::move(handlers));
}

// Each dispatch reads the subscriber list when it runs, not when it was posted, so a
// subscriber that arrives in between still gets the event. A handler may subscribe again
// while being called, hence the copy.
void IqStream::publishData(SampleBlockPtr block) {
    if (_closed) return;
    boost::asio::post(_executor, [this, block = std::move(block)] {
        auto subscribers = _subscribers;
        for (auto& s : subscribers)
            if (s.onData) s.onData(block);
    });
}

void IqStream::publishError(std::string message) {
    if (_closed) return;
    boost::asio::post(_executor, [this, message = std::move(message)] {
        auto subscribers = _subscribers;
        for (auto& s : subscribers)
            if (s.onError) s.onError(message);
    });
}

void IqStream::close() {
    if (_closed) return;
    _closed = true;
    boost::asio::post(_executor, [this] {
        auto subscribers = std::move(_subscribers);
        _subscribers.clear();
        for (auto& s : subscribers)
            if (s.onEnd) s.onEnd();
    });
}

}  // namespace quillaby::radio
