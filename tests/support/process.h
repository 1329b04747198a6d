#pragma once
// Process tests: start a built binary in a temporary working folder, read its standard
// output and standard error line by line with time limits, send signals, collect the exit
// code. Also small helpers for those tests: free ports, temporary folders, a blocking
// HTTP GET.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillaby::testing {

using namespace std::chrono_literals;

// A folder removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::string file(const std::string& name) const { return (_path / name).string(); }

  private:
    std::filesystem::path _path;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// The command that runs a program: the program itself, or, in a cross build whose tests run
// under user-mode emulation (which does not follow execve into another program of the
// emulated machine), the emulator and the program. The host's own programs (a browser, a
// broker) run as they are.
std::vector<std::string> commandFor(const std::filesystem::path& exe);

class Process {
  public:
    struct Options {
        std::vector<std::string> args;
        std::filesystem::path workDir;           // default: the current folder
        std::map<std::string, std::string> env;  // added to (or replacing in) ours
        std::vector<std::string> unsetEnv;
        // Standard input: this text, then its end (at most a pipe's buffer); empty: /dev/null.
        std::string input;
    };

    Process(const std::filesystem::path& exe, Options options);
    // Kills the process if it is still running.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    enum class Stream { Out, Err };

    // The next complete line of a stream, or none when the limit passes or the stream ends.
    std::optional<std::string> readLine(Stream stream, std::chrono::milliseconds limit = 10s);
    // Reads lines of a stream until one equals (or, with prefix, starts with) the text.
    // Returns every line read, the matching one last; throws std::runtime_error with what
    // was read when the limit passes first.
    std::vector<std::string> readUntil(Stream stream, const std::string& text,
                                       std::chrono::milliseconds limit = 10s, bool prefix = false);
    // Everything a stream has written so far (complete lines and a partial last one),
    // waiting up to `settle` for more.
    std::string drain(Stream stream, std::chrono::milliseconds settle = 200ms);

    // Closes our end of a stream, as a reader that went away would (`| head`); the child's
    // later writes to it fail.
    void closeStream(Stream stream);

    void signal(int sig);
    // The exit code (128 + signal when killed by one), or none when still running at the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = 10s);
    pid_t pid() const { return _pid; }

  private:
    bool _pump(std::chrono::milliseconds limit);

    pid_t _pid = -1;
    int _fds[2] = {-1, -1};
    std::string _buffers[2];
    bool _eof[2] = {false, false};
    std::optional<int> _exitCode;
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// One HTTP/1.1 request on a new connection to 127.0.0.1:port ("Connection: close").
HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         std::chrono::milliseconds limit = 5s);

}  // namespace quillaby::testing
