#pragma once
// The recent list: the latest readings held in memory, newest first, written by the
// reading hand-off and served by the API. Main thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "meter/meter.h"

namespace quillaby::meter {

struct RecentEntry {
    std::int64_t ertId;
    Protocol protocol;  // served as both "msg_type" and "protocol"
    std::int64_t consumption;
    std::string timestamp;  // local time text
};

using RecentList = std::deque<RecentEntry>;

inline constexpr std::size_t kRecentLimit = 200;

}  // namespace quillaby::meter
