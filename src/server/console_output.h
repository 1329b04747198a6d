#pragma once
// Standard output that outlives its reader: `quillaby-server | head`, a terminal that was
// closed, a log collector that went away. The first write that fails is reported once on
// standard error; later output is dropped and the server goes on storing and serving.
// Thread safety: any thread; writes are serialised.
#include <mutex>
#include <streambuf>
#include <string>

namespace quillaby::server {

class ConsoleOutput : public std::streambuf {
  public:
    // Writes lines to `fd` and reports its failure on `reportFd`.
    explicit ConsoleOutput(int fd = 1, int reportFd = 2);
    ~ConsoleOutput() override;

    bool broken() const;

  protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;

  private:
    void _flushLocked(bool whole);

    int _fd;
    int _reportFd;
    mutable std::mutex _mutex;
    std::string _pending;  // text after the last complete line
    bool _broken = false;
};

// Puts a ConsoleOutput behind std::cout for the rest of the process, after filling any
// of the three standard descriptors that is closed with /dev/null.
void guardStandardOutput();

}  // namespace quillaby::server
