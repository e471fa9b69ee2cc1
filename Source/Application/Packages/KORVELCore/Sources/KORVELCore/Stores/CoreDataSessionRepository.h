#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "KORVELCore/Stores/SQLiteDatabase.h"
#include "KORVELCore/Stores/SessionStoreModel.h"
#include "KORVELCore/Stores/SessionStoreTransaction.h"
#include "KORVELCore/Stores/StoredRecord.h"

namespace korvel {

// The session store: one SQLite database holding the Sessions, Notebooks and Folders of the
// application, in the current schema (SessionStoreModelBuilder::currentModel()).
//
// Constructing it touches no file. The first operation opens the store: it creates the store's
// folder, migrates a store written by an older schema version and opens (or creates) the database
// in WAL mode. Operations that arrive while another one's opening runs wait for it and share its
// outcome; a failed opening leaves nothing behind, and the next operation tries the whole opening
// again. Once open, the store stays open until the repository goes away.
//
// Thread-safe: any thread may call any method, and calls are serialised on one connection. The
// methods block while they work, so never call them from the main thread. `work` callbacks run
// inside that serialisation and must not call back into the repository.
class CoreDataSessionRepository final {
public:
    static constexpr std::string_view modelName = "KORVELModel";
    static constexpr std::string_view modelVersion = "KORVELModelV11";
    static constexpr std::int64_t schemaVersion = 11;

    struct Options {
        // How long a statement waits for another connection's lock (another copy of the
        // application) before it fails with SQLITE_BUSY.
        int busyTimeoutMilliseconds = 5000;
        // Runs on the thread that opens the store, outside the repository's lock, just before the
        // database is opened; an exception it throws fails that opening. For observing the opening.
        std::function<void()> storeLoadWillStart;
    };

    // With `inMemory`, the store lives in memory and `storeURL()` is empty whatever was passed.
    CoreDataSessionRepository(std::optional<std::filesystem::path> storeURL, bool inMemory, Options options);
    CoreDataSessionRepository(std::optional<std::filesystem::path> storeURL, bool inMemory)
        : CoreDataSessionRepository(std::move(storeURL), inMemory, Options()) {}
    ~CoreDataSessionRepository();
    CoreDataSessionRepository(const CoreDataSessionRepository&) = delete;
    CoreDataSessionRepository& operator=(const CoreDataSessionRepository&) = delete;

    const std::optional<std::filesystem::path>& storeURL() const { return storeURL_; }
    const StoreModel& model() const { return model_; }

    // Open the store if needed, then run `work` in one transaction. A write transaction takes
    // SQLite's write lock at its start (BEGIN IMMEDIATE), so checks made inside it hold until it
    // commits; an exception from `work` rolls everything back and is passed on. The opening's
    // error (FileError, SQLiteError or CoreDataSessionRepositoryError) is thrown before any work.
    void performRead(const std::function<void(SessionStoreTransaction&)>& work);
    void performWrite(const std::function<void(SessionStoreTransaction&)>& work);

    // The raw rows of one entity (see StoreFetchRequest), read in one transaction.
    std::vector<StoredRecord> fetchRecords(const StoreFetchRequest& request);

private:
    void loadIfNeeded();
    SQLiteDatabase openStore() const;
    void perform(std::string_view begin, const std::function<void(SessionStoreTransaction&)>& work);

    const std::optional<std::filesystem::path> storeURL_;
    const Options options_;
    const StoreModel model_;

    // Guards isLoaded_ and storeLoadTask_. Held while the folder is created and the store is
    // migrated, so those steps block other calls; released while the database opens.
    std::mutex stateMutex_;
    bool isLoaded_ = false;
    std::optional<std::shared_future<void>> storeLoadTask_;

    // Guards connection_, which the opening sets before it reports success.
    std::mutex connectionMutex_;
    std::optional<SQLiteDatabase> connection_;
};

}  // namespace korvel
