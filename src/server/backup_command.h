#pragma once
// quillaby-server --backup and --restore: the household's data out and back, from a shell.
// A backup runs beside a running server (it only reads the database); a restore needs the
// server stopped.
#include <iosfwd>
#include <string>

namespace quillaby::server {

// Writes a copy of the database at `dbPath` to `dest` (gzip when it ends in ".gz"), replacing
// an existing file only with `force`, and prints one line. Returns the exit code: 0 written,
// 1 not (the reason went to err).
int backupCommand(const std::string& dbPath, const std::string& dest, bool force, std::ostream& out,
                  std::ostream& err);

// Puts the copy `source` (.db or .db.gz) in the place of the database at `dbPath`, keeping the
// replaced file beside it, and prints one line. Refused while a server uses dbPath. Returns
// the exit code: 0 restored, 1 not.
int restoreCommand(const std::string& source, const std::string& dbPath, std::ostream& out,
                   std::ostream& err);

}  // namespace quillaby::server
