#pragma once
// What a household needs on its first start: the address to open on another device of the
// network, and the one-time code that lets the page set the owner's password.
#include <optional>
#include <string>
#include <vector>

#include "util/asio.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::server {

// The machine's IPv4 addresses on its networks (interfaces that are up, loopback left out),
// in the system's order.
std::vector<std::string> lanAddresses();

// The machine's host name, its first label (what mDNS announces with ".local").
std::string machineHostName();

// The banner's line with the addresses to open from another device: the host's .local name
// (which mDNS resolves on the network) and each LAN address.
std::string openLine(const std::string& hostName, const std::vector<std::string>& addresses,
                     int port);
// The address of the settings page that the set-up line points to.
std::string settingsUrl(const std::string& hostName, int port);

// While no password is set: a new set-up code, whose hash takes the place of any earlier
// one; none when a password is set.
awaitable<std::optional<std::string>> issueSetupCode(db::AsyncDatabase& database);

}  // namespace quillaby::server
