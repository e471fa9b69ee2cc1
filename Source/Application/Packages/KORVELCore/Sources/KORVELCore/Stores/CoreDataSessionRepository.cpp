/*
 * Opens the session database on first use and runs each piece of work on it as one transaction.
 * performRead() and performWrite() differ only in the BEGIN they hand to perform(), which calls
 * loadIfNeeded() first and then holds the connection mutex until the work is committed or rolled
 * back. Two mutexes share the job: stateMutex_ decides which call opens the store,
 * connectionMutex_ guards the connection itself.
 */
#include "KORVELCore/Stores/CoreDataSessionRepository.h"

#include <sqlite3.h>

#include <exception>
#include <system_error>

#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/SessionStoreMigration.h"
#include "KORVELCore/Stores/SessionStoreSchema.h"
#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

CoreDataSessionRepository::CoreDataSessionRepository(std::optional<std::filesystem::path> storeURL, bool inMemory, Options options)
    : storeURL_(inMemory ? std::nullopt : std::move(storeURL)),
      options_(std::move(options)),
      model_(SessionStoreModelBuilder::currentModel()) {}

CoreDataSessionRepository::~CoreDataSessionRepository() = default;

void CoreDataSessionRepository::loadIfNeeded() {
    std::unique_lock lock(stateMutex_);
    if (isLoaded_) return;
    if (storeLoadTask_) {
        // Copied before unlocking, since the opening thread resets the member when it is done.
        // get() rethrows that thread's failure to the waiting call.
        const std::shared_future<void> running = *storeLoadTask_;
        lock.unlock();
        running.get();
        return;
    }

    if (storeURL_) {
        const std::filesystem::path folder = storeURL_->parent_path();
        if (!folder.empty()) {
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            if (error) throw FileError("created", folder, error.value());
        }
        SessionStoreMigration::migrateLegacyStoreIfNeeded(*storeURL_, options_.busyTimeoutMilliseconds);
    }

    // Published before the lock is released, so calls arriving from now on wait instead of opening
    // a second time. Errors thrown above this point reach only the current call, and the next one
    // starts from the beginning.
    std::promise<void> outcome;
    storeLoadTask_ = outcome.get_future().share();
    lock.unlock();

    std::exception_ptr failure;
    try {
        if (options_.storeLoadWillStart) options_.storeLoadWillStart();
        SQLiteDatabase opened = openStore();
        {
            // The connection is set before set_value() because waiting calls use it as soon as
            // they wake, without looking at isLoaded_ again.
            std::lock_guard connectionLock(connectionMutex_);
            connection_.emplace(std::move(opened));
        }
        outcome.set_value();
    } catch (...) {
        failure = std::current_exception();
        outcome.set_exception(failure);
    }

    lock.lock();
    storeLoadTask_.reset();
    if (failure) std::rethrow_exception(failure);
    isLoaded_ = true;
}

SQLiteDatabase CoreDataSessionRepository::openStore() const {
    SQLiteDatabase database =
        storeURL_ ? SQLiteDatabase::open(*storeURL_, SQLiteDatabase::Mode::readWriteCreate) : SQLiteDatabase::openInMemory();
    database.setBusyTimeout(options_.busyTimeoutMilliseconds);
    if (storeURL_) {
        // Other components copy the store together with its "-wal" and "-shm" files.
        const std::string mode = database.setJournalMode("WAL");
        if (mode != "wal") throw SQLiteError(SQLITE_ERROR, "the store could not switch to write-ahead logging (journal mode \"" + mode + "\")");
    }
    // The write lock is taken before the emptiness check, so two processes opening a new file
    // cannot both create the schema: the second waits and then finds the first one's tables. The
    // journal mode is set earlier because SQLite cannot enter WAL inside a transaction.
    database.execute("BEGIN IMMEDIATE");
    try {
        const bool isEmpty = database.queryText("SELECT count(*) FROM sqlite_schema").value_or("0") == "0";
        if (isEmpty) {
            SessionStoreSchema::create(database, model_);
        } else if (!SessionStoreSchema::isCompatible(model_, SessionStoreSchema::read(database))) {
            throw CoreDataSessionRepositoryError::unsupportedStoreModel();
        }
        database.execute("COMMIT");
    } catch (...) {
        sqlite3_exec(database.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return database;
}

void CoreDataSessionRepository::perform(std::string_view begin, const std::function<void(SessionStoreTransaction&)>& work,
                                        const std::function<void()>& committed) {
    loadIfNeeded();
    if (options_.storeWorkWillStart) options_.storeWorkWillStart();
    std::lock_guard lock(connectionMutex_);
    SQLiteDatabase& database = *connection_;
    database.execute(begin);
    try {
        SessionStoreTransaction transaction(database, model_);
        work(transaction);
        database.execute("COMMIT");
        // Runs after COMMIT, when autocommit is on again, so an exception from it passes the
        // handler below without a ROLLBACK. A COMMIT that fails with SQLITE_BUSY leaves the
        // transaction open, and there the ROLLBACK is needed.
        if (committed) committed();
    } catch (...) {
        // Nothing to undo when the failure ended the transaction already.
        if (!sqlite3_get_autocommit(database.handle())) sqlite3_exec(database.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void CoreDataSessionRepository::performRead(const std::function<void(SessionStoreTransaction&)>& work,
                                            const std::function<void()>& committed) {
    // A deferred transaction takes no lock until its first statement, so in WAL mode reads do not
    // hold up another connection's writer.
    perform("BEGIN DEFERRED", work, committed);
}

void CoreDataSessionRepository::performWrite(const std::function<void(SessionStoreTransaction&)>& work,
                                             const std::function<void()>& committed) {
    perform("BEGIN IMMEDIATE", work, committed);
}

std::vector<StoredRecord> CoreDataSessionRepository::fetchRecords(const StoreFetchRequest& request) {
    std::vector<StoredRecord> records;
    performRead([&](SessionStoreTransaction& transaction) { records = transaction.fetch(request); });
    return records;
}

}  // namespace korvel
