#pragma once
// A small RAII layer over the SQLite C API: every connection and statement handle has one
// owner that releases it on every path, and every failure becomes a SqliteError that keeps
// SQLite's extended result code.
// Thread safety: none; a connection and its statements belong to one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quillaby::db {

class SqliteError : public std::runtime_error {
  public:
    // The message reads "<context>: <SQLite's message> (<extended code>)".
    SqliteError(int extendedCode, std::string_view context, std::string_view sqliteMessage);

    int extendedCode() const noexcept { return _extendedCode; }
    // The primary result code (the low byte of the extended one), e.g. SQLITE_NOTADB.
    int code() const noexcept { return _extendedCode & 0xff; }
    // Another connection holds the lock (SQLITE_BUSY).
    bool isBusy() const noexcept;
    // The disk or the file system is full (SQLITE_FULL).
    bool isDiskFull() const noexcept;
    // The file, its folder or its file system takes no write (SQLITE_READONLY).
    bool isReadOnly() const noexcept;

  private:
    int _extendedCode;
};

// SQLite on this platform may be built to read "file:" names as URIs; a database path is a
// plain file name, so such a name is made relative explicitly (it names the same file).
std::string plainFileName(const std::string& path);

class Connection {
  public:
    // Opens the file with sqlite3_open_v2 and switches extended result codes on. On failure
    // the half-opened handle is closed and SqliteError with the context "opening the
    // database" is thrown.
    Connection(const std::string& path, int flags);
    ~Connection();
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs SQL without parameters (sqlite3_exec); `context` prefixes the error message.
    void exec(std::string_view sql, std::string_view context = "running a statement");
    std::int64_t lastInsertRowId() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // Rows changed by this connection since it opened (sqlite3_total_changes64).
    std::int64_t totalChanges() const;
    bool isOpen() const noexcept { return _handle != nullptr; }
    sqlite3* handle() const noexcept { return _handle.get(); }
    // The file was opened read-only, or only reading is allowed (a read-only file or folder).
    bool isReadOnly(const char* schema = "main") const;
    // How long a statement waits for another connection's lock before SQLITE_BUSY.
    void setBusyTimeout(int milliseconds);
    // A transaction is open (the connection is not in autocommit mode).
    bool inTransaction() const;

    // Closes with sqlite3_close_v2 (statements still alive are finalized later by their
    // owners). Throws when SQLite refuses; a second call does nothing.
    void close();

    // Throws a SqliteError for `code` with the connection's current message.
    [[noreturn]] void raise(int code, std::string_view context) const;

  private:
    struct Deleter {
        void operator()(sqlite3* db) const noexcept;
    };
    std::unique_ptr<sqlite3, Deleter> _handle;
};

// One column of the current row of a Statement; valid until the next step or reset.
class Column {
  public:
    Column(sqlite3_stmt* stmt, int index) : _stmt(stmt), _index(index) {}

    bool isNull() const;
    std::int64_t getInt64() const;
    double getDouble() const;
    std::string getText() const;
    std::optional<std::int64_t> optionalInt64() const;
    std::optional<double> optionalDouble() const;
    std::optional<std::string> optionalText() const;

  private:
    sqlite3_stmt* _stmt;
    int _index;
};

class Statement {
  public:
    // Prepares `sql` (one statement) on the connection; throws SqliteError.
    Statement(Connection& connection, std::string_view sql);
    ~Statement();
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Positional parameters, counted from 1.
    void bind(int index, std::int64_t value);
    void bind(int index, double value);
    void bind(int index, std::string_view value);
    void bind(int index, std::nullptr_t);
    // Binds the arguments to parameters 1, 2, ... in order.
    template <typename... Args>
    void bindAll(const Args&... args) {
        int index = 0;
        (bindOne(++index, args), ...);
    }

    // Advances to the next row: true when a row is ready, false when the statement is done.
    bool step();
    // Runs a statement that returns no rows to its end.
    void run();
    // Makes the statement ready to run again and clears its parameters.
    void reset() noexcept;

    int columnCount() const;
    // Index of a result column by name; throws std::out_of_range for an unknown name.
    int columnIndex(std::string_view name) const;
    Column column(int index) const;
    Column column(std::string_view name) const { return column(columnIndex(name)); }

    const std::string& sql() const { return _sql; }

  private:
    struct Deleter {
        void operator()(sqlite3_stmt* stmt) const noexcept;
    };

    void bindOne(int index, std::int64_t value) { bind(index, value); }
    void bindOne(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
    void bindOne(int index, double value) { bind(index, value); }
    void bindOne(int index, std::string_view value) { bind(index, value); }
    void bindOne(int index, const std::string& value) { bind(index, std::string_view(value)); }
    void bindOne(int index, const char* value) { bind(index, std::string_view(value)); }
    void bindOne(int index, std::nullptr_t) { bind(index, nullptr); }
    [[noreturn]] void raise(int code, std::string_view context) const;

    sqlite3* _db = nullptr;
    std::unique_ptr<sqlite3_stmt, Deleter> _handle;
    std::string _sql;
    std::vector<std::string> _columnNames;
};

// A prepared statement for the SQL, reset and ready to bind, from the caller's statement cache.
using StatementFor = std::function<Statement&(std::string_view sql)>;

// The first row of a query as `read` makes it from the statement, or nothing when there is
// none. Later rows are stepped over, so the statement has run to its end.
template <typename Read>
auto firstRow(Statement& statement, Read read) -> std::optional<decltype(read(statement))> {
    std::optional<decltype(read(statement))> row;
    while (statement.step())
        if (!row) row.emplace(read(statement));
    return row;
}

// Resets a statement when the scope ends, so a statement kept for reuse never holds a read
// transaction open between uses, whatever path leaves the scope.
class ResetOnExit {
  public:
    explicit ResetOnExit(Statement& statement) : _statement(statement) {}
    ~ResetOnExit() { _statement.reset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

  private:
    Statement& _statement;
};

class Transaction {
  public:
    enum class Behavior { deferred, immediate, exclusive };

    explicit Transaction(Connection& connection, Behavior behavior = Behavior::deferred);
    // Rolls back unless committed; errors of the rollback are swallowed.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

  private:
    Connection& _connection;
    bool _done = false;
};

}  // namespace quillaby::db
