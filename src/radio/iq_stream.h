#pragma once
// The multicast channel of sample blocks and stream errors. Events are dispatched on the
// main event loop after the code that published them has returned, to every subscriber
// present at dispatch; events published while nobody listens are lost.
// Thread safety: main thread only (the bulk reader reaches it through asio::post).
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "radio/sample_block.h"

namespace quillaby::radio {

class IqStream {
  public:
    struct Handlers {
        std::function<void(SampleBlockPtr)> onData;
        std::function<void(const std::string& error)> onError;  // "Bulk read ended: ..."
        std::function<void()> onEnd;
    };

    explicit IqStream(boost::asio::any_io_executor executor);

    void subscribe(Handlers handlers);
    void publishData(SampleBlockPtr block);
    void publishError(std::string message);
    // Ends the channel: every subscriber gets onEnd once; later publishes are dropped.
    void close();
    bool closed() const { return _closed; }

  private:
    boost::asio::any_io_executor _executor;
    std::vector<Handlers> _subscribers;
    bool _closed = false;
};

}  // namespace quillaby::radio
