#include "KORVELCore/Stores/SessionStoreMigration.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/SQLiteDatabase.h"
#include "KORVELCore/Stores/SessionStoreModel.h"

namespace korvel {

std::filesystem::path SessionStoreMigration::temporaryStorePath(const std::filesystem::path& store, const UUID& identifier) {
    std::string name = ".";
    name += store.filename().string();
    name += temporaryStoreMarker;
    name += identifier.uuidString();
    return store.parent_path() / name;
}

std::optional<int> SessionStoreMigration::storedVersion(const StoredSchema& stored) {
    for (int version = SessionStoreModelBuilder::currentSchemaVersion; version >= 1; --version) {
        if (SessionStoreSchema::isCompatible(*SessionStoreModelBuilder::model(version), stored)) return version;
    }
    return std::nullopt;
}

namespace {

struct StoreInspection {
    bool isEmpty = false;
    StoredSchema schema;
    std::int64_t pageSize = 4096;
};

StoreInspection inspect(const std::filesystem::path& store, int busyTimeoutMilliseconds) {
    SQLiteDatabase database = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readOnly);
    database.setBusyTimeout(busyTimeoutMilliseconds);
    StoreInspection inspection;
    // The first read of the file: SQLITE_NOTADB here for anything that is not a database.
    inspection.isEmpty = database.queryText("SELECT count(*) FROM sqlite_schema").value_or("0") == "0";
    if (inspection.isEmpty) return inspection;
    inspection.schema = SessionStoreSchema::read(database);
    inspection.pageSize = std::stoll(database.queryText("PRAGMA page_size").value_or("4096"));
    return inspection;
}

// Writes the source's records, mapped to the destination model, into a new store at `temporary`.
// Returns the open temporary store for the replacement.
SQLiteDatabase copyIntoTemporaryStore(const std::filesystem::path& store, const std::filesystem::path& temporary,
                                      const StoreModel& source, const StoreModel& destination, std::int64_t pageSize,
                                      int busyTimeoutMilliseconds) {
    SQLiteDatabase database = SQLiteDatabase::open(temporary, SQLiteDatabase::Mode::readWriteCreate);
    database.setBusyTimeout(busyTimeoutMilliseconds);
    // The backup into a store in WAL mode needs equal page sizes, and the size is fixed once the
    // first page is written.
    database.execute("PRAGMA page_size=" + std::to_string(pageSize));
    database.setJournalMode("WAL");
    {
        SQLiteStatement attach = database.prepare("ATTACH DATABASE ?1 AS source");
        attach.bindText(1, sqliteFileURI(store, "mode=ro"));
        attach.run();
    }
    try {
        database.execute("BEGIN IMMEDIATE");
        SessionStoreSchema::create(database, destination);
        for (const auto& entity : source.entities) {
            std::string columns;
            for (const auto& attribute : entity.properties) {
                if (!columns.empty()) columns += ", ";
                columns += quotedIdentifier(attribute.name);
            }
            const std::string table = quotedIdentifier(entity.name);
            database.execute("INSERT INTO main." + table + " (" + columns + ") SELECT " + columns + " FROM source." + table +
                             " ORDER BY rowid");
        }
        database.execute("COMMIT");
    } catch (...) {
        sqlite3_exec(database.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    database.execute("DETACH DATABASE source");
    return database;
}

// Replaces the store's content page by page through its own connection, so a write-ahead log
// beside the store is taken into account instead of being replayed over a renamed file.
void replaceStore(const std::filesystem::path& store, SQLiteDatabase& temporary, int busyTimeoutMilliseconds) {
    SQLiteDatabase destination = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readWrite);
    destination.setBusyTimeout(busyTimeoutMilliseconds);
    sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", temporary.handle(), "main");
    if (backup == nullptr) throw SQLiteError::fromDatabase(destination.handle(), SQLITE_ERROR);
    // A writer elsewhere holding the store's lock is waited for by the destination's busy handler;
    // SQLITE_BUSY after that is the failure.
    const int result = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (result != SQLITE_DONE) throw SQLiteError(result, sqlite3_errstr(result));
}

void removeIgnoringErrors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// An exclusive flock on the store's folder for the life of the value. flock, not fcntl: closing
// this descriptor must not drop the record locks SQLite holds on the store's own files.
class FolderLock final {
public:
    explicit FolderLock(const std::filesystem::path& folder)
        : descriptor_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (descriptor_ < 0) return;
        int result = 0;
        do {
            result = ::flock(descriptor_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        held_ = result == 0;
    }
    ~FolderLock() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return held_; }

private:
    int descriptor_;
    bool held_ = false;
};

// Removes the temporary stores of earlier attempts and their companion files: names made of
// "." + the store's name + the marker + a UUID, with nothing or one companion suffix after it.
void removeLeftoverTemporaryStores(const std::filesystem::path& store) {
    const std::string prefix = "." + store.filename().string() + std::string(SessionStoreMigration::temporaryStoreMarker);
    constexpr std::array<std::string_view, 4> suffixes = {"", "-shm", "-wal", "-journal"};
    std::error_code error;
    std::filesystem::directory_iterator entries(store.parent_path().empty() ? "." : store.parent_path(), error);
    if (error) return;
    std::vector<std::filesystem::path> leftovers;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || name.size() < prefix.size() + 36) continue;
        if (!UUID::parse(std::string_view(name).substr(prefix.size(), 36))) continue;
        const std::string_view suffix = std::string_view(name).substr(prefix.size() + 36);
        if (std::find(suffixes.begin(), suffixes.end(), suffix) == suffixes.end()) continue;
        leftovers.push_back(entry.path());
    }
    for (const auto& path : leftovers) removeIgnoringErrors(path);
}

}  // namespace

void SessionStoreMigration::migrateLegacyStoreIfNeeded(const std::filesystem::path& store, int busyTimeoutMilliseconds) {
    const FolderLock lock(store.parent_path());
    if (lock.held()) removeLeftoverTemporaryStores(store);

    std::error_code existence;
    if (!std::filesystem::exists(store, existence)) return;

    const StoreInspection inspection = inspect(store, busyTimeoutMilliseconds);
    if (inspection.isEmpty) return;
    const StoreModel destination = SessionStoreModelBuilder::currentModel();
    if (SessionStoreSchema::isCompatible(destination, inspection.schema)) return;
    const auto version = storedVersion(inspection.schema);
    if (!version) throw CoreDataSessionRepositoryError::unsupportedStoreModel();
    const StoreModel source = *SessionStoreModelBuilder::model(*version);

    const std::filesystem::path temporary = temporaryStorePath(store, UUID::random());
    std::exception_ptr failure;
    try {
        SQLiteDatabase migrated =
            copyIntoTemporaryStore(store, temporary, source, destination, inspection.pageSize, busyTimeoutMilliseconds);
        replaceStore(store, migrated, busyTimeoutMilliseconds);
    } catch (...) {
        failure = std::current_exception();
    }
    removeIgnoringErrors(temporary);
    removeIgnoringErrors(temporary.string() + "-shm");
    removeIgnoringErrors(temporary.string() + "-wal");
    // SQLite writes the first page through a rollback journal before the switch to WAL; a crash
    // at that moment would leave this one behind as well.
    removeIgnoringErrors(temporary.string() + "-journal");
    if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel
