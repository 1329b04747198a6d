#pragma once
// What the server runs with: the command line's options and the environment, both read once
// by main.
#include <optional>
#include <string>

#include "util/environment.h"

namespace quillaby::server {

inline constexpr int kDefaultPort = 8765;

struct Options {
    int port = kDefaultPort;        // not yet range-checked
    std::string portText = "8765";  // as given, for messages about it
    std::string db = "quillaby.db";
    bool setPassword = false;                // set the owner's password and exit
    std::optional<std::string> backupTo;     // write a copy of the database there and exit
    std::optional<std::string> restoreFrom;  // put this copy in place of the database and exit
    bool force = false;                      // the backup may replace an existing file
    // The dongle to use: its serial, or "#N"; empty: the first. --device, else QUILLABY_DEVICE.
    std::string device;
    util::Environment environment;
};

}  // namespace quillaby::server
