#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELPlatform/Error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel {

// An error reported by SQLite, with its extended result code and its message. This is the
// "platform's error" of the session store: it is passed on unchanged to whoever started the work.
class SQLiteError final : public Error {
public:
    SQLiteError(int extendedCode, std::string message);
    // The error now pending on `database` (sqlite3_extended_errcode / sqlite3_errmsg).
    static SQLiteError fromDatabase(sqlite3* database, int fallbackCode);

    std::string description() const override;
    int extendedCode() const { return extendedCode_; }
    // The primary result code (SQLITE_NOTADB, SQLITE_CONSTRAINT, …).
    int code() const { return extendedCode_ & 0xff; }
    const std::string& message() const { return message_; }

private:
    int extendedCode_;
    std::string message_;
};

// One prepared statement. Values are always bound, never spliced into SQL text. Owned by one
// thread at a time, like the connection it came from.
class SQLiteStatement final {
public:
    SQLiteStatement(sqlite3* database, std::string_view sql);
    ~SQLiteStatement();
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    // Parameters count from 1, as in SQLite.
    void bindNull(int index);
    void bindInt64(int index, std::int64_t value);
    void bindDouble(int index, double value);
    void bindText(int index, std::string_view text);
    void bindBlob(int index, std::string_view bytes);

    // True while a row is available; false once the statement is done. Throws SQLiteError.
    bool step();
    // Steps to completion, ignoring rows.
    void run();
    void reset();

    int columnCount() const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL; columns count from 0.
    int columnType(int column) const;
    std::int64_t columnInt64(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const;
    std::string columnBlob(int column) const;

private:
    sqlite3* database_;
    sqlite3_stmt* statement_ = nullptr;
};

// One SQLite connection. Closed by the destructor. Not thread-safe: its owner serialises use.
class SQLiteDatabase final {
public:
    enum class Mode { readOnly, readWrite, readWriteCreate };

    // Opens a file with URI names enabled (for ATTACH … mode=ro). Throws SQLiteError.
    static SQLiteDatabase open(const std::filesystem::path& path, Mode mode);
    static SQLiteDatabase openInMemory();

    SQLiteDatabase(SQLiteDatabase&& other) noexcept;
    SQLiteDatabase& operator=(SQLiteDatabase&& other) noexcept;
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // Runs SQL without parameters (schema statements, transaction control, pragmas).
    void execute(std::string_view sql);
    SQLiteStatement prepare(std::string_view sql) { return SQLiteStatement(handle_, sql); }
    // The first column of the first row as text, or nothing when there is no row.
    std::optional<std::string> queryText(std::string_view sql);

    void setBusyTimeout(int milliseconds);
    // "wal" after a successful switch; an in-memory database answers "memory".
    std::string setJournalMode(std::string_view mode);

    sqlite3* handle() const { return handle_; }
    void close();

private:
    explicit SQLiteDatabase(sqlite3* handle) : handle_(handle) {}
    sqlite3* handle_ = nullptr;
};

// "file:" URI for `path` with the query (for example "mode=ro"), percent-encoding everything that
// SQLite's URI parser would otherwise read as syntax.
std::string sqliteFileURI(const std::filesystem::path& path, std::string_view query);

// Quotes an identifier ("name" with inner quotes doubled).
std::string quotedIdentifier(std::string_view name);

}  // namespace korvel
