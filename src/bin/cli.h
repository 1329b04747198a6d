#pragma once
#include <iosfwd>
#include <string>
#include <variant>

#include "server/options.h"

namespace quillaby::server {

// Reads the command line. Returns the options to run with, or the exit code when the
// command line was answered (help, version) or rejected; the texts went to out/err.
std::variant<Options, int> parseCommandLine(int argc, const char* const argv[], std::ostream& out,
                                            std::ostream& err);

// The --port text as a decimal integer, or the default when it is none. Values beyond
// the int range saturate, so the caller's range check rejects them.
int portFromText(const std::string& text);

}  // namespace quillaby::server
