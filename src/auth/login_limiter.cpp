/*
 * Keeps one bucket per source in a hash map and steps it through each attempt. begin() either
 * admits a single check or returns how long to wait, and every admitted check must be closed by
 * succeeded() or failed(). failed() doubles the bucket's wait, while succeeded() drops the bucket
 * altogether. expire() and _makeRoom() forget quiet buckets, and every start or end of an episode
 * is queued in _lines until takeLines() drains it.
 */
#include "auth/login_limiter.h"

#include <algorithm>
#include <utility>

namespace quillaby::auth {
namespace {

// Joins the count and the right noun, so 1 gives "1 attempt" and 3 gives "3 attempts".
std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

LoginLimiter::LoginLimiter(Now now) : _now(std::move(now)) {
    // An empty Now falls back to the steady clock, so _now is always callable afterwards.
    if (!_now) _now = [] { return Clock::now(); };
}

// Only called after failed() has incremented wrong, so wrong is at least 1 here. Traces: wrong=1
// gives 1 s, wrong=5 gives 16 s, and wrong=11 gives 1024 s, which is cut to the 900 s longest
// wait.
std::chrono::seconds LoginLimiter::_waitAfter(std::uint32_t wrong) {
    // 2^10 s is beyond the longest wait already; the shift stays small.
    const auto doubled = kFirstWait * (std::int64_t{1} << std::min<std::uint32_t>(wrong - 1, 10));
    return std::min<std::chrono::seconds>(doubled, kLongestWait);
}

// A source seen for the first time gets a bucket only if there is room. If every kept bucket is
// mid-check, nothing can be evicted, and the newcomer is refused for 1 s without being stored.
std::optional<std::chrono::seconds> LoginLimiter::begin(const std::string& source) {
    const auto now = _now();
    auto found = _buckets.find(source);
    if (found == _buckets.end()) {
        _makeRoom();
        if (_buckets.size() >= kMaxBuckets) return std::chrono::seconds(1);  // all checking
        found = _buckets.emplace(source, Bucket{}).first;
    }
    Bucket& bucket = found->second;
    // Refused attempts also refresh lastSeen, so a source that keeps knocking never becomes quiet
    // enough to be forgotten.
    bucket.lastSeen = now;
    if (bucket.checking || now < bucket.waitUntil) {
        ++bucket.refused;
        if (bucket.checking) return std::chrono::seconds(1);
        // Rounded up: a client that waits exactly this long is let in.
        const auto left = std::chrono::ceil<std::chrono::seconds>(bucket.waitUntil - now);
        return std::max(left, std::chrono::seconds(1));
    }
    // While checking is set, the bucket is skipped by expire(), by _makeRoom() and by
    // nextExpiry(), so the pending outcome always finds its bucket.
    bucket.checking = true;
    return std::nullopt;
}

// A source with no wrong passwords leaves no console line. Erasing the bucket means the next
// attempt starts with no wait.
void LoginLimiter::succeeded(const std::string& source) {
    const auto found = _buckets.find(source);
    if (found == _buckets.end()) return;
    if (found->second.wrong > 0) _end(source, found->second, true);
    _buckets.erase(found);
}

// An unknown source is ignored, which happens when begin() refused it because the map was full.
// Trace: a third wrong password sets wrong=3 and a wait of 4 s.
void LoginLimiter::failed(const std::string& source) {
    const auto found = _buckets.find(source);
    if (found == _buckets.end()) return;
    Bucket& bucket = found->second;
    const auto now = _now();
    bucket.checking = false;
    bucket.lastSeen = now;
    ++bucket.wrong;
    const auto wait = _waitAfter(bucket.wrong);
    bucket.waitUntil = now + wait;
    // Only the first wrong password of an episode announces it; later ones just lengthen the wait
    // silently.
    if (bucket.wrong == 1) {
        _lines.push_back("Sign-in: wrong password from " + source +
                         "; its next attempt waits 1 s, twice as long after each further wrong "
                         "one (at most 15 min)");
    }
}

void LoginLimiter::_end(const std::string& source, const Bucket& bucket, bool signedIn) {
    const std::string counts = plural(bucket.wrong, "wrong password", "wrong passwords") + ", " +
                               plural(bucket.refused, "attempt", "attempts") + " refused";
    if (signedIn) {
        _lines.push_back("Sign-in: " + source + " signed in after " + counts);
    } else {
        _lines.push_back("Sign-in: " + source + " is no longer held back (" + counts +
                         "; no attempt since)");
    }
}

// Runs expire() first, then evicts the bucket with the oldest lastSeen among those not checking.
// The scan is linear over at most kMaxBuckets entries.
void LoginLimiter::_makeRoom() {
    expire();
    if (_buckets.size() < kMaxBuckets) return;
    auto quietest = _buckets.end();
    for (auto it = _buckets.begin(); it != _buckets.end(); ++it) {
        if (it->second.checking) continue;
        if (quietest == _buckets.end() || it->second.lastSeen < quietest->second.lastSeen)
            quietest = it;
    }
    if (quietest == _buckets.end()) return;
    _end(quietest->first, quietest->second, false);
    _buckets.erase(quietest);
}

// A bucket goes once an hour has passed since the later of its wait's end and its last attempt.
// Example: a 900 s wait set at t=0 is forgotten from t=4500 s.
void LoginLimiter::expire() {
    const auto now = _now();
    for (auto it = _buckets.begin(); it != _buckets.end();) {
        const Bucket& bucket = it->second;
        if (!bucket.checking && now >= std::max(bucket.waitUntil, bucket.lastSeen) + kForgetAfter) {
            _end(it->first, bucket, false);
            it = _buckets.erase(it);
        } else {
            ++it;
        }
    }
}

// Uses the same formula as expire(), so a timer set for this time finds at least one bucket to
// drop.
std::optional<LoginLimiter::Clock::time_point> LoginLimiter::nextExpiry() const {
    std::optional<Clock::time_point> next;
    for (const auto& [source, bucket] : _buckets) {
        if (bucket.checking) continue;
        const auto at = std::max(bucket.waitUntil, bucket.lastSeen) + kForgetAfter;
        if (!next || at < *next) next = at;
    }
    return next;
}

// Hands the lines over and leaves _lines empty, so each line is delivered once.
std::vector<std::string> LoginLimiter::takeLines() {
    return std::exchange(_lines, {});
}

}  // namespace quillaby::auth
