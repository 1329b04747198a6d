#pragma once
// quillaby-server --set-password: the owner's password, set on the machine itself (whoever
// can run this can read the database anyway), while the server may be running.
#include <iosfwd>
#include <optional>
#include <string>

namespace quillaby::server {

// Reads the password (one line of standard input, or typed twice without echo at a
// terminal), stores its hash in the database at `dbPath` and signs every session out.
// Returns the exit code: 0 done, 1 refused or failed (the reason went to err).
int setPasswordCommand(const std::string& dbPath, std::istream& in, std::ostream& out,
                       std::ostream& err);

// Where the packaged service keeps its database, and as whom it runs.
inline constexpr const char* kServiceDatabase = "/var/lib/quillaby/quillaby.db";
inline constexpr const char* kServiceUser = "quillaby";

// The error of a command on a database that is not there (none when the file exists): it
// names the path and says where the service keeps its database. A command that changes or
// reads a database never makes a new one: the new file would not be the server's.
std::optional<std::string> missingDatabase(const std::string& dbPath, const std::string& command);

// quillaby-server --setup-code: a new one-time set-up code for the page, while no password is
// set (it replaces the code the server printed). Returns the exit code.
int setupCodeCommand(const std::string& dbPath, std::ostream& out, std::ostream& err);

}  // namespace quillaby::server
