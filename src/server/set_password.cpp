/*
 * Carries out two commands an owner runs on the machine: setting the password and issuing a new
 * one-time set-up code. Each first calls missingDatabase and stops with exit code 1 when no file
 * is at the path, so neither creates a database. setPasswordCommand reads the password as two
 * unechoed lines at a terminal or as one line from a pipe, checks it with passwordProblem, hashes
 * it and stores the hash. Every refusal or failure writes one line to err and returns 1; success
 * writes to out and returns 0.
 */
#include "server/set_password.h"

#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include "auth/password.h"
#include "db/owner_store.h"
#include "db/server_database.h"

namespace quillaby::server {
namespace {

// Terminal echo off for as long as this lives.
class NoEcho {
  public:
    // When tcgetattr fails, as it does when standard input is not a terminal, _active stays false
    // and the destructor restores nothing.
    NoEcho() {
        if (::tcgetattr(STDIN_FILENO, &_saved) != 0) return;
        termios quiet = _saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH drops input typed but not yet read, so keys pressed before the prompt do not
        // become part of the password.
        _active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (_active) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &_saved);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

  private:
    termios _saved{};
    bool _active = false;
};

std::optional<std::string> readLine(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // Strips one trailing carriage return: a piped "secret\r\n" yields "secret".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> prompt(std::istream& in, std::ostream& err, const char* text) {
    err << text << std::flush;
    // Echo goes off after the prompt text is flushed and comes back when this object leaves scope,
    // just after the line is read.
    NoEcho quiet;
    auto line = readLine(in);
    err << '\n' << std::flush;  // the Enter that was not echoed
    return line;
}

}  // namespace

std::optional<std::string> missingDatabase(const std::string& dbPath, const std::string& command) {
    std::error_code ignored;
    // exists() with an error code returns false on failure, so a path that cannot be examined is
    // reported as missing.
    if (std::filesystem::exists(dbPath, ignored)) return std::nullopt;
    std::string named = dbPath;
    // The absolute form is added in parentheses only when it differs from the given path, so a
    // relative path shows where it actually points.
    if (const auto absolute = std::filesystem::absolute(dbPath, ignored);
        !ignored && absolute.string() != dbPath)
        named += " (" + absolute.string() + ")";
    return "no database at " + named + "; nothing was created. The service keeps its database in " +
           kServiceDatabase + ", as user " + kServiceUser + ":\n  sudo -u " + kServiceUser +
           " quillaby-server " + command + " --db " + kServiceDatabase;
}

int setPasswordCommand(const std::string& dbPath, std::istream& in, std::ostream& out,
                       std::ostream& err) {
    // Before the password is typed: it would be typed for nothing.
    if (const auto missing = missingDatabase(dbPath, "--set-password")) {
        err << "Error: " << *missing << '\n' << std::flush;
        return 1;
    }
    std::optional<std::string> password;
    if (::isatty(STDIN_FILENO) == 1) {
        password = prompt(in, err, "New password: ");
        // The second prompt is skipped when the first read hit end of input; password then stays
        // empty and the missing-password error below reports it.
        const auto again = password ? prompt(in, err, "Repeat it: ") : std::nullopt;
        if (password && again != password) {
            err << "Error: the two passwords differ; nothing was changed\n";
            return 1;
        }
    } else {
        // Without a terminal there is one line and no repeat, so a script can pipe the password
        // in.
        password = readLine(in);
    }
    if (!password) {
        err << "Error: no password given on standard input; nothing was changed\n";
        return 1;
    }
    // An empty problem string means the password is acceptable.
    if (const std::string problem = auth::passwordProblem(*password); !problem.empty()) {
        err << "Error: " << problem << "; nothing was changed\n";
        return 1;
    }
    try {
        // The hash is computed before the database is opened, so a hashing failure leaves the
        // database untouched.
        const std::string hash = auth::hashPassword(*password);
        db::ServerDatabase database(dbPath);
        database.openExisting();
        db::storePasswordHash(database, hash);
        database.close();
    } catch (const std::exception& e) {
        err << "Error: cannot store the password in '" << dbPath << "': " << e.what() << '\n';
        return 1;
    }
    out << "Password set in " << dbPath
        << "; every browser was signed out. Sign in on the page's Settings.\n"
        << std::flush;
    return 0;
}

int setupCodeCommand(const std::string& dbPath, std::ostream& out, std::ostream& err) {
    if (const auto missing = missingDatabase(dbPath, "--setup-code")) {
        err << "Error: " << *missing << '\n' << std::flush;
        return 1;
    }
    // Only its hash is kept, so the code the server printed cannot be read back: a new one
    // takes its place.
    const std::string code = auth::setupCode();
    try {
        db::ServerDatabase database(dbPath);
        database.openExisting();
        // A false result is reported as a password already being set; the database is closed
        // before either outcome is reported.
        const bool stored = db::storeSetupCodeHash(database, auth::sha256Hex(code));
        database.close();
        if (!stored) {
            err << "Error: a password is set already; sign in on the page's Settings, or set a "
                   "new one with 'quillaby-server --set-password --db "
                << dbPath << "'\n"
                << std::flush;
            return 1;
        }
    } catch (const std::exception& e) {
        err << "Error: cannot store a set-up code in '" << dbPath << "': " << e.what() << '\n';
        return 1;
    }
    out << "Set-up code: " << code
        << "\nType it on the page's Settings, with the password you choose. Any code printed "
           "before no longer works.\n"
        << std::flush;
    return 0;
}

}  // namespace quillaby::server
