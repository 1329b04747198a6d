/*
 * Wraps the SQLite C API in owning objects and turns each failing call it checks into a
 * SqliteError carrying an extended result code. A Connection owns the sqlite3 handle and switches
 * extended codes on once the open succeeds. A Statement is prepared on that handle, keeps a raw
 * copy of it for error lookups, and hands out Column views into the current row between step and
 * reset. Transaction sends BEGIN through Connection::exec, holds a reference to the Connection,
 * and rolls back in its destructor unless commit succeeded.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <climits>

namespace quillaby::db {
namespace {

// The message falls back to SQLite's generic text for the code only when the caller passes an
// empty one, so the result always has the shape "context: text (code)".
std::string errorText(int extendedCode, std::string_view context, std::string_view message) {
    std::string text(context);
    text += ": ";
    text += message.empty() ? std::string_view(sqlite3_errstr(extendedCode)) : message;
    text += " (";
    text += std::to_string(extendedCode);
    text += ')';
    return text;
}

// SQLite takes lengths as int, so a view longer than INT_MAX would not fit; it is rejected with
// SQLITE_TOOBIG before any SQLite call is made.
int checkedLength(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw SqliteError(SQLITE_TOOBIG, "binding a parameter", "text too large");
    }
    return static_cast<int>(text.size());
}

}  // namespace

std::string plainFileName(const std::string& path) {
    // rfind from position 0 only tests the prefix, so "file:x.db" becomes "./file:x.db"; every
    // other path is returned unchanged.
    if (path.rfind("file:", 0) == 0) return "./" + path;
    return path;
}

SqliteError::SqliteError(int extendedCode, std::string_view context, std::string_view sqliteMessage)
    : std::runtime_error(errorText(extendedCode, context, sqliteMessage)),
      _extendedCode(extendedCode) {}

void Connection::Deleter::operator()(sqlite3* db) const noexcept {
    sqlite3_close_v2(db);
}

Connection::Connection(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // The handle is owned from here on, so it is closed on the failure path too.
    _handle.reset(raw);
    if (rc != SQLITE_OK) {
        // A failed open may still hand back a handle, and then its own extended code and message
        // describe the failure; only when no handle came back does rc stand alone.
        const int code = raw != nullptr ? sqlite3_extended_errcode(raw) : rc;
        const std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        // The message was already copied into a std::string because errmsg's text belongs to the
        // handle, so the handle can be closed before the throw.
        _handle.reset();
        throw SqliteError(code, "opening the database", message);
    }
    // Switched on only after a successful open, so later errors from this connection carry the
    // extended codes that raise() compares by their low byte.
    sqlite3_extended_result_codes(raw, 1);
}

Connection::~Connection() = default;

void Connection::raise(int code, std::string_view context) const {
    const int extended = _handle ? sqlite3_extended_errcode(_handle.get()) : code;
    // The connection's last error may belong to another call when `code` came from a
    // function that does not record one; keep the code we were handed then.
    const int effective = (extended & 0xff) == (code & 0xff) ? extended : code;
    const char* message =
        _handle && effective == extended ? sqlite3_errmsg(_handle.get()) : sqlite3_errstr(code);
    throw SqliteError(effective, context, message);
}

void Connection::exec(std::string_view sql, std::string_view context) {
    // A closed or moved-from connection has a null handle; this reports SQLITE_MISUSE instead of
    // passing null to sqlite3_exec.
    if (!_handle) throw SqliteError(SQLITE_MISUSE, context, "the database is closed");
    // Copied because sqlite3_exec needs a NUL-terminated string, and a string_view need not end in
    // one.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(_handle.get(), text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // SQLite allocates the error text, which must be released with sqlite3_free, so it is
        // copied into a std::string before it is freed.
        const std::string owned = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw SqliteError(sqlite3_extended_errcode(_handle.get()), context, owned);
    }
}

bool SqliteError::isBusy() const noexcept {
    return code() == SQLITE_BUSY;
}

bool SqliteError::isDiskFull() const noexcept {
    return code() == SQLITE_FULL;
}

bool SqliteError::isReadOnly() const noexcept {
    return code() == SQLITE_READONLY;
}

bool Connection::isReadOnly(const char* schema) const {
    return sqlite3_db_readonly(_handle.get(), schema) == 1;
}

void Connection::setBusyTimeout(int milliseconds) {
    sqlite3_busy_timeout(_handle.get(), milliseconds);
}

bool Connection::inTransaction() const {
    return sqlite3_get_autocommit(_handle.get()) == 0;
}

std::int64_t Connection::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(_handle.get());
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(_handle.get());
}

std::int64_t Connection::totalChanges() const {
    return sqlite3_total_changes64(_handle.get());
}

void Connection::close() {
    if (!_handle) return;
    const int rc = sqlite3_close_v2(_handle.get());
    // When close_v2 fails, raise throws before the release below, so the handle stays owned and
    // the Deleter closes it again later.
    if (rc != SQLITE_OK) raise(rc, "closing the database");
    // close_v2 has taken the handle (at worst as a zombie until its last statement goes).
    (void)_handle.release();
}

bool Column::isNull() const {
    return sqlite3_column_type(_stmt, _index) == SQLITE_NULL;
}

std::int64_t Column::getInt64() const {
    return sqlite3_column_int64(_stmt, _index);
}

double Column::getDouble() const {
    return sqlite3_column_double(_stmt, _index);
}

std::string Column::getText() const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, _index));
    // Reading a NULL value gives a null pointer here and yields an empty string, the same as
    // stored empty text; optionalText tells the two apart.
    if (text == nullptr) return {};
    // The length comes from sqlite3_column_bytes, read after column_text, so text with embedded
    // NUL bytes is kept whole.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, _index)));
}

std::optional<std::int64_t> Column::optionalInt64() const {
    // Checking isNull first makes a NULL yield nullopt instead of the 0, 0.0 or empty string the
    // plain getters give.
    if (isNull()) return std::nullopt;
    return getInt64();
}

std::optional<double> Column::optionalDouble() const {
    if (isNull()) return std::nullopt;
    return getDouble();
}

std::optional<std::string> Column::optionalText() const {
    if (isNull()) return std::nullopt;
    return getText();
}

void Statement::Deleter::operator()(sqlite3_stmt* stmt) const noexcept {
    sqlite3_finalize(stmt);
}

Statement::Statement(Connection& connection, std::string_view sql)
    : _db(connection.handle()), _sql(sql) {
    if (_db == nullptr)
        throw SqliteError(SQLITE_MISUSE, "preparing a statement", "the database is closed");
    sqlite3_stmt* raw = nullptr;
    // The byte length bounds the read to _sql, a member copy that lives as long as the statement;
    // the tail pointer is null, so any text after the first statement is not prepared.
    const int rc = sqlite3_prepare_v2(_db, _sql.c_str(), checkedLength(_sql), &raw, nullptr);
    // Owned before the error check, so whatever prepare returned is finalized even when raise
    // throws.
    _handle.reset(raw);
    if (rc != SQLITE_OK) raise(rc, "preparing a statement");
    const int count = sqlite3_column_count(raw);
    _columnNames.reserve(static_cast<std::size_t>(count));
    // Names are copied once here into std::string; columnIndex then searches this copy.
    for (int i = 0; i < count; ++i) _columnNames.emplace_back(sqlite3_column_name(raw, i));
}

Statement::~Statement() = default;

void Statement::raise(int code, std::string_view context) const {
    const int extended = sqlite3_extended_errcode(_db);
    // Same low-byte check as Connection::raise, reading the last error through the raw handle
    // taken at construction.
    const int effective = (extended & 0xff) == (code & 0xff) ? extended : code;
    throw SqliteError(effective, context,
                      effective == extended ? sqlite3_errmsg(_db) : sqlite3_errstr(code));
}

void Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(_handle.get(), index, value);
    if (rc != SQLITE_OK) raise(rc, "binding a parameter");
}

void Statement::bind(int index, double value) {
    const int rc = sqlite3_bind_double(_handle.get(), index, value);
    if (rc != SQLITE_OK) raise(rc, "binding a parameter");
}

void Statement::bind(int index, std::string_view value) {
    const int rc = sqlite3_bind_text(_handle.get(), index, value.data(), checkedLength(value),
                                     SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) raise(rc, "binding a parameter");
}

void Statement::bind(int index, std::nullptr_t) {
    const int rc = sqlite3_bind_null(_handle.get(), index);
    if (rc != SQLITE_OK) raise(rc, "binding a parameter");
}

bool Statement::step() {
    const int rc = sqlite3_step(_handle.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any result other than ROW or DONE throws; raise is noreturn, so no return follows.
    raise(rc, "running a statement");
}

void Statement::run() {
    while (step()) {
    }
}

// Return codes of reset and clear_bindings are ignored, which keeps this noexcept for
// ResetOnExit's destructor.
void Statement::reset() noexcept {
    // The error of the last step, if any, was already raised by step().
    sqlite3_reset(_handle.get());
    sqlite3_clear_bindings(_handle.get());
}

int Statement::columnCount() const {
    return static_cast<int>(_columnNames.size());
}

int Statement::columnIndex(std::string_view name) const {
    for (std::size_t i = 0; i < _columnNames.size(); ++i) {
        // With duplicate column names, the first one wins.
        if (_columnNames[i] == name) return static_cast<int>(i);
    }
    throw std::out_of_range("no result column named " + std::string(name));
}

Column Statement::column(int index) const {
    if (index < 0 || index >= columnCount()) {
        throw std::out_of_range("result column index " + std::to_string(index) + " out of range");
    }
    return Column(_handle.get(), index);
}

Transaction::Transaction(Connection& connection, Behavior behavior) : _connection(connection) {
    switch (behavior) {
        case Behavior::deferred:
            _connection.exec("BEGIN", "starting a transaction");
            break;
        case Behavior::immediate:
            _connection.exec("BEGIN IMMEDIATE", "starting a transaction");
            break;
        case Behavior::exclusive:
            _connection.exec("BEGIN EXCLUSIVE", "starting a transaction");
            break;
    }
}

Transaction::~Transaction() {
    // Nothing is rolled back after a commit or on a closed connection; the rollback calls
    // sqlite3_exec directly, so a failure cannot throw out of the destructor.
    if (_done || !_connection.isOpen()) return;
    sqlite3_exec(_connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    _connection.exec("COMMIT", "committing a transaction");
    // Set only after COMMIT succeeds: a failed COMMIT throws with _done still false, and the
    // destructor then issues ROLLBACK.
    _done = true;
}

}  // namespace quillaby::db
