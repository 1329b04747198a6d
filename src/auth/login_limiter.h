#pragma once
// Slows password guessing without letting a guesser keep the owner out. Attempts are counted
// in buckets, one per client: per source address on the local network, and one for the whole
// tunnel (every tunnelled connection arrives from the same local address, so the internet
// shares a bucket and cannot touch the local network's). After a wrong password a bucket
// waits 1 s before its next attempt, twice as long after each further wrong one, up to
// 15 min; a right password clears it. One attempt per bucket is checked at a time, so
// parallel guesses gain nothing and the internet never has more than one check queued
// ahead of the owner's.
//
// Each run of wrong passwords from one bucket is an episode, told on the console once when
// it starts and once when it ends (a right password, or an hour without attempts after the
// wait ran out); the caller collects those lines with takeLines(). The password never
// appears in them.
// Thread safety: none; the event loop's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillaby::auth {

class LoginLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{15 * 60};
    // A bucket whose wait has run out is forgotten after this long without an attempt. Long
    // beside the longest wait, so that pausing does not pay: a guesser who stops for an
    // hour gains a handful of quick guesses.
    static constexpr std::chrono::seconds kForgetAfter{60 * 60};
    // Buckets kept at once; beyond it the one quiet longest is forgotten (clients on the
    // local network can have many addresses).
    static constexpr std::size_t kMaxBuckets = 1024;

    // `now` is the clock (tests move a fake one); empty: the steady clock.
    explicit LoginLimiter(Now now = {});

    // Before a password from `source` is checked: nullopt when the check may go ahead (then
    // exactly one of succeeded() or failed() follows for the source); otherwise the whole
    // seconds the source has to wait, at least 1.
    std::optional<std::chrono::seconds> begin(const std::string& source);
    // The outcome of the check begun for `source`.
    void succeeded(const std::string& source);
    void failed(const std::string& source);

    // Forgets the buckets that have been quiet long enough (their episodes end).
    void expire();
    // When expire() has something to do next; nullopt while no bucket waits to be forgotten.
    std::optional<Clock::time_point> nextExpiry() const;

    // The console lines of episodes started and ended since the last call, oldest first.
    std::vector<std::string> takeLines();

    std::size_t buckets() const { return _buckets.size(); }
    Clock::time_point now() const { return _now(); }

  private:
    struct Bucket {
        std::uint32_t wrong = 0;      // wrong passwords in a row
        std::uint64_t refused = 0;    // attempts refused during the episode
        bool checking = false;        // a password from here is being checked
        Clock::time_point waitUntil;  // no check before this
        Clock::time_point lastSeen;   // the last attempt, refused or not
    };
    static std::chrono::seconds _waitAfter(std::uint32_t wrong);
    void _end(const std::string& source, const Bucket& bucket, bool signedIn);
    // Forgets the quietest bucket when the map is full.
    void _makeRoom();

    Now _now;
    std::unordered_map<std::string, Bucket> _buckets;
    std::vector<std::string> _lines;
};

}  // namespace quillaby::auth
