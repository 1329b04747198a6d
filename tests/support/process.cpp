/*
 * Supports tests that run programs and talk to them over HTTP, with temporary folders, free ports,
 * child processes whose output is captured, and a one-shot HTTP client. Process forks and execs a
 * program with its standard output and standard error on pipes. All reading methods share the
 * per-stream buffers and end-of-stream flags that _pump fills, so lines taken by readLine are gone
 * for drain and readUntil. wait also pumps the pipes, and the destructor kills any child that was
 * never reaped.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace quillaby::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Time left until deadline in whole milliseconds, never negative, so the value can go straight to
// poll.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

#ifdef QUILLABY_TEST_EMULATOR
// The ELF machine of a program file, or 0 when it is not an ELF file.
std::uint16_t elfMachine(const std::filesystem::path& program) {
    // Twenty bytes reach e_machine, which sits at offsets 18 and 19, after the 16-byte
    // identification and the two-byte e_type.
    unsigned char header[20] = {};
    std::ifstream in(program, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    static constexpr unsigned char kMagic[] = {0x7f, 'E', 'L', 'F'};
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return 0;
    // e_machine follows the file's own byte order (EI_DATA: 1 little, 2 big endian).
    return header[5] == 2 ? static_cast<std::uint16_t>(header[18] << 8 | header[19])
                          : static_cast<std::uint16_t>(header[19] << 8 | header[18]);
}
#endif

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Tries up to 100 random names and takes the first one that create_directory newly makes; a name
// that already exists returns false and is skipped.
TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("quillaby-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            _path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(_path, ec);
}

int freePort() {
    // Below the system's range for outgoing connections (32768 and up by default): a port
    // chosen by bind(0) comes from that range, and the many connections the tests open
    // (browsers, floods of clients) can take it as their own end before the server binds it.
    static std::mt19937 pick{std::random_device{}()};
    // Up to 200 random ports are tried. A port counts as free when bind on all addresses succeeds,
    // and the socket is closed again at once, so the port is only likely to stay free until the
    // caller binds it.
    std::uniform_int_distribution<int> below(20000, 32767);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = below(pick);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("cannot find a free port");
}

std::vector<std::string> commandFor(const std::filesystem::path& exe) {
#ifdef QUILLABY_TEST_EMULATOR
    // With an emulator configured, a program built for the same machine as this test binary is
    // started through the emulator, and the command becomes the emulator followed by the program
    // path.
    static const std::uint16_t ours = elfMachine("/proc/self/exe");
    if (ours != 0 && elfMachine(exe) == ours) return {QUILLABY_TEST_EMULATOR, exe.string()};
#endif
    return {exe.string()};
}

Process::Process(const std::filesystem::path& exe, Options options) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Build everything the child needs before fork: only async-signal-safe calls after it.
    std::vector<std::string> argStore = commandFor(exe);
    // The result of commandFor comes first, then the caller's arguments. argv[0] is also the path
    // handed to execve, which does not search PATH.
    argStore.insert(argStore.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child's environment starts as a copy of this process's; options.env then overrides keys
    // and options.unsetEnv removes them. The std::map gives the result sorted key order.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : options.env) env[k] = v;
    for (auto& k : options.unsetEnv) env.erase(k);
    std::vector<std::string> envStore;
    for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = options.workDir.string();
    int in[2] = {-1, -1};
    // The input is written whole into the pipe before the child exists, and the write end is
    // closed, so the child reads the input and then end of file.
    if (!options.input.empty()) {
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const auto written = ::write(in[1], options.input.data(), options.input.size());
        ::close(in[1]);
        if (written != static_cast<ssize_t>(options.input.size()))
            throw std::runtime_error("writing standard input failed");
    }

    _pid = ::fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    // In the child, the pipes become descriptors 1 and 2, and the input pipe or /dev/null becomes
    // 0. O_CLOEXEC closes the original pipe ends on exec, and a failed chdir or exec exits with
    // 127.
    if (_pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (in[0] >= 0) {
            ::dup2(in[0], 0);
        } else {
            int devnull = ::open("/dev/null", O_RDONLY);
            if (devnull >= 0) ::dup2(devnull, 0);
        }
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) _exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (in[0] >= 0) ::close(in[0]);
    // The parent has closed its copies of the write ends, so a read sees end of file once the
    // child exits. Index 0 is standard output and index 1 is standard error, matching Stream.
    _fds[0] = out[0];
    _fds[1] = err[0];
}

Process::~Process() {
    // A child that wait has already reaped is not killed. Any other child is killed with SIGKILL
    // and reaped, so it leaves no zombie.
    if (!_exitCode && _pid > 0) {
        ::kill(_pid, SIGKILL);
        int status;
        ::waitpid(_pid, &status, 0);
    }
    for (int fd : _fds) {
        if (fd >= 0) ::close(fd);
    }
}

// Polls the open streams for up to limit and reads at most 64 KiB from each ready one; a read of
// zero or an error marks that stream ended. Returns false when no stream is left open or none
// became ready in time.
bool Process::_pump(std::chrono::milliseconds limit) {
    pollfd fds[2];
    int n = 0;
    // index maps each poll slot back to its stream, since ended streams are left out of the poll.
    int index[2];
    for (int i = 0; i < 2; ++i) {
        if (!_eof[i]) {
            fds[n] = {_fds[i], POLLIN, 0};
            index[n++] = i;
        }
    }
    if (n == 0) return false;
    int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(limit.count()));
    if (ready <= 0) return false;
    for (int k = 0; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        char buf[65536];
        ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
        if (got <= 0) {
            _eof[index[k]] = true;
        } else {
            _buffers[index[k]].append(buf, static_cast<std::size_t>(got));
        }
    }
    return true;
}

std::optional<std::string> Process::readLine(Stream stream, std::chrono::milliseconds limit) {
    const int i = stream == Stream::Out ? 0 : 1;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // A line ends at '\n', which is removed. A final piece without a line feed is never
        // returned as a line: at end of stream the method gives nullopt, and the piece stays in
        // the buffer for drain.
        auto nl = _buffers[i].find('\n');
        if (nl != std::string::npos) {
            std::string line = _buffers[i].substr(0, nl);
            _buffers[i].erase(0, nl + 1);
            return line;
        }
        if (_eof[i]) return std::nullopt;
        const auto left = remaining(deadline);
        if (left.count() == 0) return std::nullopt;
        _pump(left);
    }
}

std::vector<std::string> Process::readUntil(Stream stream, const std::string& text,
                                            std::chrono::milliseconds limit, bool prefix) {
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> lines;
    for (;;) {
        auto line = readLine(stream, remaining(deadline));
        if (!line) {
            std::string seen;
            for (auto& l : lines) seen += "  | " + l + "\n";
            throw std::runtime_error("did not see \"" + text + "\"; saw:\n" + seen);
        }
        lines.push_back(*line);
        // With prefix, rfind(text, 0) == 0 tests whether the line starts with text; otherwise the
        // whole line must match. Lines up to and including the match are returned, and on timeout
        // or end of stream they go into the exception text.
        if (prefix ? line->rfind(text, 0) == 0 : *line == text) return lines;
    }
}

std::string Process::drain(Stream stream, std::chrono::milliseconds settle) {
    const int i = stream == Stream::Out ? 0 : 1;
    const auto deadline = Clock::now() + settle;
    // At least one look, so that a settle time of zero still takes what is already there.
    do {
        _pump(remaining(deadline));
    } while (!_eof[i] && remaining(deadline).count() > 0);
    std::string all;
    // The swap hands over the whole buffer, a partial last line included, and leaves the buffer
    // empty.
    all.swap(_buffers[i]);
    return all;
}

void Process::closeStream(Stream stream) {
    const int i = stream == Stream::Out ? 0 : 1;
    if (_fds[i] >= 0) ::close(_fds[i]);
    _fds[i] = -1;
    // Marking the stream ended keeps _pump from polling the closed descriptor.
    _eof[i] = true;
}

void Process::signal(int sig) {
    if (_pid > 0 && !_exitCode) ::kill(_pid, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    // Once the child is reaped, its code is kept and returned again without waiting.
    if (_exitCode) return _exitCode;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(_pid, &status, WNOHANG);
        if (r == _pid) {
            // A normal exit gives its status. Death by a signal gives 128 plus the signal number,
            // e.g. 137 for SIGKILL, as shells report it.
            _exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return _exitCode;
        }
        if (remaining(deadline).count() == 0) return std::nullopt;
        // Keep the pipes flowing so a chatty child never blocks on a full pipe.
        if (!_pump(std::chrono::milliseconds(20))) ::usleep(20'000);
    }
}

// Sends one request with Connection: close and reads until the server closes the connection, so
// limit covers the whole exchange.
HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
    const std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Connection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        throw std::runtime_error("send failed");
    }
    std::string raw;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Each poll gets only the time left, so a server that keeps the connection open without
        // finishing makes this throw with whatever has arrived.
        if (::poll(&p, 1, static_cast<int>(remaining(deadline).count())) <= 0) {
            ::close(fd);
            throw std::runtime_error("no complete answer in time; got: " + raw);
        }
        char buf[65536];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        raw.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);

    HttpResponse response;
    auto headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) {
        throw std::runtime_error("malformed answer: " + raw);
    }
    // The status is the three characters after "HTTP/1.1 ", the only version accepted.
    response.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    // Header names are lowercased, a later header with the same name replaces an earlier one, and
    // leading spaces are trimmed from values.
    while (pos < headerEnd) {
        auto end = raw.find("\r\n", pos);
        auto line = raw.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.headers[lower(line.substr(0, colon))] = value;
        }
        pos = end + 2;
    }
    std::string body = raw.substr(headerEnd + 4);
    // Looking the header up with [] adds an empty entry when it is absent. A chunked body is
    // decoded chunk by chunk, each a hex size line, the data and CRLF: "5\r\nhello\r\n0\r\n\r\n"
    // gives "hello", and the zero-size chunk ends the body.
    if (lower(response.headers["transfer-encoding"]) == "chunked") {
        std::string decoded;
        std::size_t p = 0;
        for (;;) {
            auto lineEnd = body.find("\r\n", p);
            if (lineEnd == std::string::npos) break;
            const std::size_t size = std::stoul(body.substr(p, lineEnd - p), nullptr, 16);
            if (size == 0) break;
            decoded += body.substr(lineEnd + 2, size);
            p = lineEnd + 2 + size + 2;
        }
        body = decoded;
    }
    response.body = body;
    return response;
}

}  // namespace quillaby::testing
