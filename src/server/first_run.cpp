/*
 * Builds the first-start banner. The machine's IPv4 addresses and short host name feed openLine
 * and settingsUrl, which both use the host's .local name on the given port. issueSetupCode makes a
 * one-time code and stores only its SHA-256 hex hash through the database's writer.
 */
#include "server/first_run.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include "auth/password.h"
#include "db/async/async_database.h"
#include "db/owner_store.h"

namespace quillaby::server {

std::vector<std::string> lanAddresses() {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    // A failing getifaddrs gives an empty list, and openLine then prints only the .local address.
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found.emplace_back(text);
    }
    ::freeifaddrs(list);
    return found;
}

std::string machineHostName() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps a terminating zero even when the name is
    // truncated. An error or an empty name falls back to "localhost".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string text = name;
    // Keeps the first label: "pi.home.lan" gives "pi". A name without a dot is kept whole, because
    // find returns npos.
    return text.substr(0, text.find('.'));
}

namespace {

std::string baseUrl(const std::string& host, int port) {
    return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace

std::string openLine(const std::string& hostName, const std::vector<std::string>& addresses,
                     int port) {
    std::string line = "Open:    " + baseUrl(hostName + ".local", port);
    if (addresses.empty()) return line + " on another device of this network";
    line += " or";
    for (std::size_t i = 0; i < addresses.size(); ++i)
        line += (i == 0 ? " " : ", ") + baseUrl(addresses[i], port);
    return line + " on another device of this network";
}

std::string settingsUrl(const std::string& hostName, int port) {
    return baseUrl(hostName + ".local", port) + "ui/settings.html";
}

awaitable<std::optional<std::string>> issueSetupCode(db::AsyncDatabase& database) {
    std::string code = auth::setupCode();
    auto store = [hash = auth::sha256Hex(code)](db::ServerDatabase& d) {
        return db::storeSetupCodeHash(d, hash);
    };
    // Only the hash reaches the database, and the plain code lives only in the returned value. A
    // write that yields false gives none.
    if (!co_await database.write(std::move(store))) co_return std::nullopt;
    co_return code;
}

}  // namespace quillaby::server
