/*
 * Reads and raises the process's soft RLIMIT_NOFILE, reporting an unlimited soft limit as
 * UINT64_MAX and a failed getrlimit as 1024.
 */
#include "util/descriptors.h"

#include <sys/resource.h>

namespace quillaby::util {

std::uint64_t openFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

std::uint64_t raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // Its result is ignored: the re-read below reports whatever limit actually holds.
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return openFileLimit();
}

}  // namespace quillaby::util
