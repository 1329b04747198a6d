// What keeps the server honest as a long-running service: a stream that goes quiet is
// noticed, and standard output that goes away does not take the server with it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <ostream>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "server/console_output.h"
#include "server/stall_watch.h"

namespace quillaby::server {
namespace {

using namespace std::chrono_literals;

// Runs the loop in short slices, calling `between` after each, until `until` holds or the
// time is up.
template <typename Between, typename Until>
void runSlices(asio::io_context& io, std::chrono::milliseconds total, Between between,
               Until until) {
    const auto end = std::chrono::steady_clock::now() + total;
    while (!until() && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(20ms);
        between();
    }
}

TEST(StallWatch, BlocksKeepItQuietAndSilenceFiresItOnce) {
    asio::io_context io;
    int stalls = 0;
    StallWatch watch(io.get_executor(), 1s, [&] { ++stalls; });
    watch.start();
    EXPECT_FALSE(watch.takeProgress());

    // A steady stream for longer than the limit: no stall.
    runSlices(
        io, 2500ms, [&] { watch.blockArrived(); }, [] { return false; });
    EXPECT_EQ(stalls, 0);
    EXPECT_TRUE(watch.takeProgress());
    EXPECT_FALSE(watch.takeProgress());  // nothing new since the last question

    // Then nothing: one stall, and only one.
    runSlices(
        io, 5s, [] {}, [&] { return stalls > 0; });
    EXPECT_EQ(stalls, 1);
    EXPECT_FALSE(watch.running());
    io.restart();
    io.run_for(1500ms);
    EXPECT_EQ(stalls, 1);
}

TEST(StallWatch, AStoppedWatchNeverFires) {
    asio::io_context io;
    int stalls = 0;
    StallWatch watch(io.get_executor(), 50ms, [&] { ++stalls; });
    watch.start();
    watch.stop();
    io.run_for(200ms);
    EXPECT_EQ(stalls, 0);
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    std::string read() {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
        return text;
    }
    void closeReader() {
        ::close(fds[0]);
        fds[0] = -1;
    }
};

TEST(ConsoleOutput, WritesWholeLinesThenReportsTheFirstFailureOnceAndGoesOn) {
    ::signal(SIGPIPE, SIG_IGN);  // as the server does; otherwise the write below kills us
    Pipe out, report;
    ConsoleOutput buffer(out.fds[1], report.fds[1]);
    std::ostream console(&buffer);

    console << "first line\npart";
    EXPECT_EQ(out.read(), "first line\n");  // a whole line goes out at once, a part waits
    console << " two\n";
    EXPECT_EQ(out.read(), "part two\n");

    out.closeReader();
    console << "lost 1\n" << std::flush;
    console << "lost 2\n" << std::flush;
    EXPECT_TRUE(buffer.broken());
    EXPECT_TRUE(console.good());  // code that checks the stream keeps doing its work
    EXPECT_EQ(report.read(),
              "Console output failed: Broken pipe; further console lines are dropped, the "
              "server goes on\n");
}

}  // namespace
}  // namespace quillaby::server
