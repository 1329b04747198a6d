#pragma once
// How many files and sockets the process may hold open at once.
#include <cstdint>

namespace quillaby::util {

// Raises the soft limit on open descriptors to the hard limit, so that the API can hold as
// many client connections as the system lets this process have. Returns the soft limit in
// force afterwards (unchanged when raising fails).
std::uint64_t raiseOpenFileLimit();
// The soft limit in force now.
std::uint64_t openFileLimit();

}  // namespace quillaby::util
