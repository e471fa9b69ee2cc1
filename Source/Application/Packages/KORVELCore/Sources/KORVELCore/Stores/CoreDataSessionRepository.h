#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "KORVELCore/Stores/KORVELDataStoreRecovery.h"
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELCore/Stores/KORVELRecoverableDataRepository.h"
#include "KORVELCore/Stores/ObservedSessionRevisions.h"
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
// Every write of a Session (and every delete that detaches Sessions) is checked against the
// revision this repository last observed for it: a stored Session that this repository never saw,
// or that changed since (another copy of the application, another repository on the same file),
// is never overwritten or deleted; the call fails with staleSessionRevision instead. Each
// operation's changes are committed together or not at all, and the check and the write sit in
// one write transaction, so no other writer can slip in between.
//
// Thread-safe: any thread may call any method, and calls are serialised on one connection. The
// methods block while they work, so never call them from the main thread. `work` callbacks run
// inside that serialisation and must not call back into the repository.
class CoreDataSessionRepository final : public KORVELRecoverableDataRepository {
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
        // Runs on the calling thread once the store is open, just before the call waits for its
        // turn on the connection. For observing how calls interleave.
        std::function<void()> storeWorkWillStart;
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
    // `committed` runs after the commit, still inside the serialisation, so state that mirrors the
    // store (the observed Session revisions) changes in the same order as the store; an exception
    // from it is passed on, with the transaction already committed.
    void performRead(const std::function<void(SessionStoreTransaction&)>& work, const std::function<void()>& committed = {});
    void performWrite(const std::function<void(SessionStoreTransaction&)>& work, const std::function<void()>& committed = {});

    // The raw rows of one entity (see StoreFetchRequest), read in one transaction.
    std::vector<StoredRecord> fetchRecords(const StoreFetchRequest& request);

    // ---- Sessions ----
    // Every stored Session, archived ones included, most recently updated first. One unreadable
    // record fails the whole listing (corruptSessionPayload); two records with one `id` fail it
    // with invalidRestoreSnapshot. On success the observed revisions become exactly those of the
    // listed Sessions.
    std::vector<KORVELSession> sessions() override;
    // Inserts a Session the store does not hold, or replaces the stored one when it still has the
    // revision observed last. Fails with staleSessionRevision when the stored Session was never
    // observed or changed since, and when an observed Session's record was deleted elsewhere.
    // Encoding failures (sessionPayloadEncodingFailed) are reported before the store is opened.
    void save(const KORVELSession& session) override;
    // Removes the stored Session under the same check; an identifier without a record succeeds.
    void deleteSession(const UUID& id) override;

    // ---- Notebooks and Folders ----
    std::vector<KORVELProject> projects() override;
    void save(const KORVELProject& project) override;
    void deleteProject(const UUID& id) override;
    std::vector<KORVELNotebookFolder> folders(const UUID& notebookID) override;
    void save(const KORVELNotebookFolder& folder) override;
    void deleteFolder(const UUID& id) override;

    // ---- Data snapshot, restore and recovery ----
    // Every Session, Notebook and Folder read strictly, in store order; the first unreadable record
    // fails the call with its error.
    KORVELDataStoreSnapshot dataSnapshot() override;
    // Replaces the records the scope names with those of `snapshot`, in one transaction. Every
    // record of `snapshot` must lie inside the scope (else invalidRestoreSnapshot). With
    // `expected`, the scoped contents of the store must still equal it, in any order, or nothing
    // is written. Scoped records the snapshot lacks are deleted and their observed revisions
    // forgotten.
    void applyDataSnapshot(const KORVELDataStoreSnapshot& snapshot, const KORVELDataRestoreScope& scope,
                           const std::optional<KORVELDataStoreSnapshot>& expected) override;
    // What can still be read: the readable records, newest Sessions first, and how many could not
    // be read.
    KORVELDataStoreRecoveryReport recoveryReport() override;
    // The location the repository was made with; absent for an in-memory store.
    std::optional<std::filesystem::path> recoveryStoreURL() const override { return storeURL_; }

    // A copy of the revisions observed so far, for diagnostics and tests.
    ObservedSessionRevisions::Map observedSessionRevisions() const { return observedSessionRevisions_.copy(); }

private:
    void loadIfNeeded();
    SQLiteDatabase openStore() const;
    // Detaches the Sessions whose `attribute` holds `id` (clears that attribute) after checking
    // each against its observed revision; the caller has already queued its own deletions in
    // `transaction`. Returns the detached Sessions' new revisions, to record after the commit.
    static ObservedSessionRevisions::Map detachSessions(SessionStoreTransaction& transaction, std::string_view attribute, const UUID& id,
                                                        const ObservedSessionRevisions::Map& observed);

    void perform(std::string_view begin, const std::function<void(SessionStoreTransaction&)>& work, const std::function<void()>& committed);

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

    ObservedSessionRevisions observedSessionRevisions_;
};

}  // namespace korvel
