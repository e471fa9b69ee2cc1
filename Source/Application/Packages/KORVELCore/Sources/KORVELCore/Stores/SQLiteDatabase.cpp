/*
 * Wraps the SQLite C interface in objects that own their handles and turn failing result codes
 * into exceptions. A connection prepares statements; a statement is bound, stepped and read column
 * by column, and finalises itself when destroyed. Each statement also keeps the raw connection
 * pointer, without owning it, because SQLite stores error details on the connection. Those details
 * describe the most recent call, so the code builds its error right after a failure, before
 * anything else touches the connection. Two free functions prepare text that ends up in file URIs
 * and SQL.
 */
#include "KORVELCore/Stores/SQLiteDatabase.h"

#include <sqlite3.h>

#include <utility>

namespace korvel {

SQLiteError::SQLiteError(int extendedCode, std::string message)
    : extendedCode_(extendedCode), message_(std::move(message)) {}

// Must run before any further call on the connection, which could replace the pending code and
// message. The handle is null when sqlite3_open_v2 could not even allocate a connection; only the
// generic text for the fallback code is available then.
SQLiteError SQLiteError::fromDatabase(sqlite3* database, int fallbackCode) {
    if (database == nullptr) return SQLiteError(fallbackCode, sqlite3_errstr(fallbackCode));
    int code = sqlite3_extended_errcode(database);
    // The caller has already seen a failure, so its own code is kept rather than reporting
    // SQLITE_OK.
    if (code == SQLITE_OK) code = fallbackCode;
    return SQLiteError(code, sqlite3_errmsg(database));
}

std::string SQLiteError::description() const {
    std::string text = "The Session database reported an error: ";
    text += message_.empty() ? std::string(sqlite3_errstr(extendedCode_)) : message_;
    text += " (SQLite result code " + std::to_string(extendedCode_) + ").";
    return text;
}

// MARK: Statement

SQLiteStatement::SQLiteStatement(sqlite3* database, std::string_view sql) : database_(database) {
    // The length is passed because a string_view need not end in NUL. With no tail pointer
    // requested, only the first statement in the text is compiled and whatever follows it is
    // ignored.
    const int result = sqlite3_prepare_v2(database, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
    if (result != SQLITE_OK) {
        // A constructor that throws never reaches its destructor, so cleanup happens here.
        // Finalising a null statement does nothing.
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        throw SQLiteError::fromDatabase(database, result);
    }
}

SQLiteStatement::~SQLiteStatement() { sqlite3_finalize(statement_); }

namespace {
void checkBind(sqlite3* database, int result) {
    if (result != SQLITE_OK) throw SQLiteError::fromDatabase(database, result);
}
}  // namespace

void SQLiteStatement::bindNull(int index) { checkBind(database_, sqlite3_bind_null(statement_, index)); }

void SQLiteStatement::bindInt64(int index, std::int64_t value) {
    checkBind(database_, sqlite3_bind_int64(statement_, index, value));
}

void SQLiteStatement::bindDouble(int index, double value) {
    checkBind(database_, sqlite3_bind_double(statement_, index, value));
}

void SQLiteStatement::bindText(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before the statement is stepped.
    checkBind(database_, sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void SQLiteStatement::bindBlob(int index, std::string_view bytes) {
    // A null pointer would bind NULL, not an empty blob.
    static const char empty = 0;
    const char* data = bytes.empty() ? &empty : bytes.data();
    checkBind(database_, sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

// Column values belong to the current row, so they must be read after a true result and before the
// next step or reset.
bool SQLiteStatement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw SQLiteError::fromDatabase(database_, result);
}

// The loop matters for statements that also return rows: stopping at the first row would leave
// them unfinished.
void SQLiteStatement::run() {
    while (step()) {
    }
}

void SQLiteStatement::reset() {
    // The result is not checked because it only repeats the failure of the last step, which step()
    // has already thrown.
    sqlite3_reset(statement_);
    // sqlite3_reset keeps the bound values. Clearing them means a parameter left unbound on the
    // next run reads as NULL instead of the previous run's value.
    sqlite3_clear_bindings(statement_);
}

int SQLiteStatement::columnCount() const { return sqlite3_column_count(statement_); }
int SQLiteStatement::columnType(int column) const { return sqlite3_column_type(statement_, column); }
std::int64_t SQLiteStatement::columnInt64(int column) const { return sqlite3_column_int64(statement_, column); }
double SQLiteStatement::columnDouble(int column) const { return sqlite3_column_double(statement_, column); }

std::string SQLiteStatement::columnText(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    // Asked after sqlite3_column_text, so the size is that of the UTF-8 form, for example 2 for
    // the integer 42. Using the size also keeps text with embedded NUL bytes whole. A NULL column
    // gives an empty string; columnType, read beforehand, tells the two apart.
    const int size = sqlite3_column_bytes(statement_, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string SQLiteStatement::columnBlob(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both read as an
    // empty string.
    return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// MARK: Database

SQLiteDatabase SQLiteDatabase::open(const std::filesystem::path& path, Mode mode) {
    int flags = SQLITE_OPEN_URI;
    switch (mode) {
    case Mode::readOnly: flags |= SQLITE_OPEN_READONLY; break;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    case Mode::readWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case Mode::readWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    }
    // The file name goes in as a URI so that a path such as "file:x" or one holding "?" is never
    // read as options.
    const std::string uri = sqliteFileURI(path, "");
    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(uri.c_str(), &handle, flags, nullptr);
    if (result != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message. The error copies
        // that message first, and then the handle has to be closed or it would leak.
        SQLiteError error = SQLiteError::fromDatabase(handle, result);
        sqlite3_close_v2(handle);
        throw error;
    }
    // Later calls now return extended codes. SQLITE_BUSY_SNAPSHOT, for example, is 517 (5 + 2 *
    // 256), and its low byte 5 is the primary SQLITE_BUSY.
    sqlite3_extended_result_codes(handle, 1);
    return SQLiteDatabase(handle);
}

SQLiteDatabase SQLiteDatabase::openInMemory() {
    sqlite3* handle = nullptr;
    // Each ":memory:" connection has a private database of its own, which disappears when the
    // connection closes.
    const int result = sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) {
        SQLiteError error = SQLiteError::fromDatabase(handle, result);
        sqlite3_close_v2(handle);
        throw error;
    }
    sqlite3_extended_result_codes(handle, 1);
    return SQLiteDatabase(handle);
}

// The source is left with a null handle, so its destructor closes nothing. Statements point at the
// sqlite3 connection, not at this object, and stay usable after the move.
SQLiteDatabase::SQLiteDatabase(SQLiteDatabase&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SQLiteDatabase& SQLiteDatabase::operator=(SQLiteDatabase&& other) noexcept {
    if (this != &other) {
        // The connection held so far is released before its handle is overwritten; the self-check
        // keeps this from closing the very handle about to be taken.
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

SQLiteDatabase::~SQLiteDatabase() { close(); }

void SQLiteDatabase::close() {
    // close_v2 defers the close until the last statement is finalised, so it cannot fail with
    // SQLITE_BUSY and leak the handle.
    if (handle_ != nullptr) sqlite3_close_v2(std::exchange(handle_, nullptr));
}

void SQLiteDatabase::execute(std::string_view sql) {
    // sqlite3_exec needs NUL-terminated text, hence the copy. It runs several statements separated
    // by semicolons and stops at the first failure; outside a transaction, the ones before it stay
    // in effect.
    const std::string text(sql);
    const int result = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) throw SQLiteError::fromDatabase(handle_, result);
}

std::optional<std::string> SQLiteDatabase::queryText(std::string_view sql) {
    SQLiteStatement statement = prepare(sql);
    if (!statement.step()) return std::nullopt;
    // A first column that is NULL comes back as an empty string, not as nullopt, which means no
    // row.
    return statement.columnText(0);
}

// Zero or less removes the busy handler, so a locked database then fails at once.
void SQLiteDatabase::setBusyTimeout(int milliseconds) {
    const int result = sqlite3_busy_timeout(handle_, milliseconds);
    if (result != SQLITE_OK) throw SQLiteError::fromDatabase(handle_, result);
}

std::string SQLiteDatabase::setJournalMode(std::string_view mode) {
    return queryText("PRAGMA journal_mode=" + std::string(mode)).value_or("");
}

std::string sqliteFileURI(const std::filesystem::path& path, std::string_view query) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const std::string text = path.string();
    std::string uri = "file:";
    // A relative path stays relative; an absolute one gets the empty authority ("file:///…").
    if (!text.empty() && text.front() == '/') uri += "//";
    for (const char c : text) {
        // char may be signed; as an unsigned byte, values above 0x7F shift and index the hex table
        // correctly.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                           byte == '/' || byte == '-' || byte == '_' || byte == '.' || byte == '~';
        if (plain) {
            uri.push_back(c);
        } else {
            uri.push_back('%');
            // The high four bits come first, then the low four: a space (0x20) becomes "%20" and
            // "?" (0x3F) becomes "%3F". "%" itself becomes "%25", so a name that already contains
            // "%20" survives SQLite's decoding.
            uri.push_back(hex[byte >> 4]);
            uri.push_back(hex[byte & 0x0f]);
        }
    }
    if (!query.empty()) {
        uri.push_back('?');
        // The query is appended as it stands, so its values must already be encoded.
        uri.append(query);
    }
    return uri;
}

std::string quotedIdentifier(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        // Doubling keeps an inner quote from ending the identifier early: a"b becomes "a""b".
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

}  // namespace korvel
