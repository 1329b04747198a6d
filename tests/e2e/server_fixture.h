#pragma once
// Starts quillaby-server the way a user would, in a temporary folder, with the fake dongle
// library in front of the real one.
#include <map>
#include <memory>
#include <string>

#include "process.h"

namespace quillaby::testing {

inline const std::string kServerPath = QUILLABY_SERVER_PATH;
inline const std::string kFakeUsbDir = QUILLABY_FAKE_USB_DIR;

struct ServerRun {
    TempDir dir;
    int port = freePort();
    std::unique_ptr<Process> process;

    // Starts the server with the given extra arguments and environment. By default the fake
    // dongle list is empty, so the radio stage fails the way a missing dongle does, and the
    // weather is off, so that no test reaches for the internet or sees its lines.
    void start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
        Process::Options options;
        options.args = {"--port", std::to_string(port), "--db", (dir.path() / "test.db").string()};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.workDir = dir.path();
        options.env = {{"LD_LIBRARY_PATH", kFakeUsbDir},
                       {"QUILLABY_FAKE_USB_DEVICES", ""},
                       {"QUILLABY_WEATHER", "off"}};
        for (auto& [k, v] : env) options.env[k] = v;
        // The caller's environment must not reach a broker or a tunnel unless the test asks.
        for (const char* name :
             {"QUILLABY_TUNNEL_HOST", "QUILLABY_TUNNEL_TOKEN", "QUILLABY_MQTT_URL"}) {
            if (!env.contains(name)) options.unsetEnv.push_back(name);
        }
        process = std::make_unique<Process>(kServerPath, options);
    }
};

// The settings that send the server's tunnel to a tunnel server on this machine.
inline std::map<std::string, std::string> tunnelSettings(int tunnelPort, const std::string& token) {
    return {{"QUILLABY_TUNNEL_HOST", "127.0.0.1:" + std::to_string(tunnelPort)},
            {"QUILLABY_TUNNEL_TOKEN", token}};
}

}  // namespace quillaby::testing
