// quillaby-server: reads utility meters over the air and serves the readings as JSON.
#include <csignal>
#include <exception>
#include <iostream>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bin/cli.h"
#include "radio/dongles.h"
#include "server/backup_command.h"
#include "server/console_output.h"
#include "server/server.h"
#include "server/set_password.h"
#include "util/descriptors.h"

int main(int argc, char* argv[]) {
    using namespace quillaby::server;
    // A reader that goes away (a pipe, a closed terminal, a client socket) is an error to
    // handle where it happens, never a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    guardStandardOutput();
    auto parsed = parseCommandLine(argc, argv, std::cout, std::cerr);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    Options options = std::get<Options>(std::move(parsed));
    if (options.setPassword) return setPasswordCommand(options.db, std::cin, std::cout, std::cerr);
    if (options.backupTo)
        return backupCommand(options.db, *options.backupTo, options.force, std::cout, std::cerr);
    if (options.restoreFrom)
        return restoreCommand(*options.restoreFrom, options.db, std::cout, std::cerr);
    options.environment = quillaby::util::Environment::fromProcess();
    if (options.device.empty())
        options.device = options.environment("QUILLABY_DEVICE").value_or("");
    if (std::string error; !quillaby::radio::parseDeviceChoice(options.device, &error)) {
        std::cerr << "Error: " << error << '\n';
        return 1;
    }
    if (options.port < 1 || options.port > 65535) {
        std::cerr << "Error: invalid port " << options.portText
                  << ": must be between 1 and 65535\n";
        return 1;
    }

    // Every client connection costs a descriptor; take what the system allows.
    quillaby::util::raiseOpenFileLimit();

    boost::asio::io_context io(1);
    Server server(io, std::move(options));
    int startupFailure = 0;
    boost::asio::co_spawn(io, server.start(), [&](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const StartupError& e) {
            std::cerr << "Error: " << e.what() << std::endl;
        } catch (const std::exception& e) {
            std::cerr << "Error: start-up failed: " << e.what() << std::endl;
        }
        startupFailure = 1;
        io.stop();
    });
    io.run();
    return startupFailure ? startupFailure : server.exitCode();
}
