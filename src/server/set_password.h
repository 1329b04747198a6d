#pragma once
// quillaby-server --set-password: the owner's password, set on the machine itself (whoever
// can run this can read the database anyway), while the server may be running.
#include <iosfwd>
#include <string>

namespace quillaby::server {

// Reads the password (one line of standard input, or typed twice without echo at a
// terminal), stores its hash in the database at `dbPath` and signs every session out.
// Returns the exit code: 0 done, 1 refused or failed (the reason went to err).
int setPasswordCommand(const std::string& dbPath, std::istream& in, std::ostream& out,
                       std::ostream& err);

}  // namespace quillaby::server
