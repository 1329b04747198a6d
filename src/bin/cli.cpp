/*
 * Declares every option over local variables through CLI11, then settles conflicts. Parse errors
 * and misuse go to err with the help text and return 1. --version and --help answer on out and
 * return 0. Anything else is copied into Options, with the port passed both as a number and as the
 * original text, so the caller's range check can quote what was typed.
 */
#include "bin/cli.h"

#include <charconv>
#include <limits>
#include <ostream>

#include <CLI/CLI.hpp>

#include "util/version.h"

namespace quillaby::server {

// Traces: "+80" gives 80, "-5" gives -5, "8o" and "" give the default, "99999999999" gives
// INT_MAX, and "-99999999999" gives INT_MIN.
int portFromText(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return kDefaultPort;
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefaultPort;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // "-2147483648" lands here as well, because its digits exceed INT_MAX, and it still saturates
    // to INT_MIN as expected.
    if (ec == std::errc::result_out_of_range || value > std::numeric_limits<int>::max()) {
        return negative ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    }
    return static_cast<int>(negative ? -value : value);
}

std::variant<Options, int> parseCommandLine(int argc, const char* const argv[], std::ostream& out,
                                            std::ostream& err) {
    CLI::App app;
    app.name("quillaby-server");
    // Removes CLI11's own help flag, so that -h is an ordinary flag and its output can carry the
    // banner printed below.
    app.set_help_flag();  // ours is registered last, in the documented order
    std::string port = "8765";
    std::string db = "quillaby.db";
    bool version = false;
    bool help = false;
    bool setPassword = false;
    std::string backupTo;
    std::string restoreFrom;
    bool force = false;
    std::string device;
    // With TakeLast, a repeated --port or --db keeps the last value given.
    app.add_option("-p,--port", port, "HTTP API port")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--db", db, "SQLite database path")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("-v,--version", version, "Print version and exit");
    app.add_flag("-h,--help", help, "Show this help");
    app.add_flag("--set-password", setPassword,
                 "Set the owner's password (from standard input) and exit");
    // The option pointers are kept so that count() can tell whether --backup or --restore was
    // given, even with an empty value.
    auto* backup =
        app.add_option("--backup", backupTo,
                       "Write a consistent copy of the database to DEST (gzip if .gz) and exit")
            ->type_name("DEST");
    auto* restore =
        app.add_option("--restore", restoreFrom,
                       "Put the copy SRC (.db or .db.gz) in place of the database and exit")
            ->type_name("SRC");
    app.add_flag("--force", force, "With --backup: replace DEST if it exists");
    app.add_option("--device", device, "Dongle to use: its USB serial, or #N (default: the first)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        err << "Error: " << e.what() << '\n' << app.help() << std::flush;
        return 1;
    }
    // Each of these is a command of its own that runs and exits.
    const int commands =
        (setPassword ? 1 : 0) + (backup->count() > 0 ? 1 : 0) + (restore->count() > 0 ? 1 : 0);
    std::string misuse;
    if (commands > 1) misuse = "--set-password, --backup and --restore go one at a time";
    // When both problems occur, this message replaces the one above, so only one is reported.
    if (force && backup->count() == 0) misuse = "--force goes with --backup";
    // --version or --help outranks misuse: "--backup a --restore b -v" prints the version and
    // exits 0.
    if (!misuse.empty() && !version && !help) {
        err << "Error: " << misuse << '\n' << app.help() << std::flush;
        return 1;
    }
    // With both --version and --help given, the version wins.
    if (version) {
        out << "quillaby-server " << kBuildId << '\n' << std::flush;
        return 0;
    }
    if (help) {
        out << "Quillaby Headless Server " << kBuildId << "\n\n"
            << "Reads smart meter packets via RTL-SDR and serves a JSON API\n"
            << "that the Quillaby mobile app (Viewer mode) can connect to.\n\n"
            << app.help() << std::flush;
        return 0;
    }
    Options options;
    options.port = portFromText(port);
    options.portText = port;
    options.db = db;
    options.setPassword = setPassword;
    // An optional is filled only when the option appeared, so "--backup ''" still counts as the
    // backup command with an empty path.
    if (backup->count() > 0) options.backupTo = backupTo;
    if (restore->count() > 0) options.restoreFrom = restoreFrom;
    options.force = force;
    options.device = device;
    return options;
}

}  // namespace quillaby::server
