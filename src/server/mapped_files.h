#pragma once
// SQLite maps the database's shared-memory file ("-shm") into memory and writes to it
// directly; when that file cannot be written (made immutable or append-only), the first such
// write is a SIGBUS, which would end the process without a word. A file in that state is
// refused at start-up with a line that names it, and a SIGBUS that comes anyway (the flag set
// while running) prints what happened before the process ends.
// Thread safety: call both from the main thread at start-up.
#include <optional>
#include <string>

namespace quillaby::server {

// Why the database's log or shared-memory file cannot be written, or none when both can
// (or do not exist yet).
std::optional<std::string> unwritableDatabaseFile(const std::string& dbPath);

// Installs a SIGBUS handler that writes one line about the database's files to standard
// error and ends the process with exit code 1 (so that a service manager restarts it and the
// start-up check says which file is at fault).
void reportBusErrorsFor(const std::string& dbPath);

}  // namespace quillaby::server
