#pragma once
// The recent list: the latest readings held in memory, newest first, written by the
// reading hand-off and served by the API. Main thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace quillaby {

struct RecentEntry {
    std::int64_t ertId;
    std::string msgType;  // "SCM" or "R900"; also served as "protocol"
    std::int64_t consumption;
    std::string timestamp;  // local time text
};

using RecentList = std::deque<RecentEntry>;

inline constexpr std::size_t kRecentLimit = 200;

}  // namespace quillaby
