#pragma once
// One server per database: two servers on one file would store every reading twice and fight
// over everything they share (the MQTT client id, the tunnel's port). The first takes an
// advisory lock on a file beside the database and holds it until it exits (the kernel lets go
// of it however the process ends); the lock file holds its pid for the second to name.
// Only the serving process takes it: one-off commands on the same file (setting a password)
// run beside a server.
// Thread safety: none needed; taken once at start-up.
#include <sys/types.h>
#include <optional>
#include <string>

namespace quillaby::server {

class InstanceLock {
  public:
    // The lock file of a database path.
    static std::string lockPathFor(const std::string& dbPath);

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    struct Result {
        bool taken = false;
        // When another process holds it: that process's pid as it wrote it (none when the
        // file holds no readable pid).
        std::optional<pid_t> holder;
    };
    // Tries once, without waiting. A lock file that cannot be created (a read-only folder,
    // a missing one) counts as taken: opening the database there fails with its own, clearer
    // message.
    Result take(const std::string& dbPath);

  private:
    int _fd = -1;
};

}  // namespace quillaby::server
