/*
 * Checks what the workspace does at start-up with data restores that were interrupted halfway. Two
 * doubles stand in for the database and the file side and write to one shared log, so the order of
 * steps across both can be compared. Recovery compares the store's contents with the original and
 * the replacement kept in the journal, within the restore's scope. Depending on the match it rolls
 * back the files, puts the original data back first, or stops without touching anything.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Backup/KORVELRecoverableDataRestore.h"
#include "Backup/KORVELRestoreRecoveryError.h"
#include "KORVELCore/Stores/KORVELRecoverableDataRepository.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

using Prepared = KORVELRecoverableDataRestore::Prepared;

// A recoverable store whose whole contents the test sets; it logs the snapshots it applies.
class SnapshotRepository final : public KORVELRecoverableDataRepository {
public:
    // Set by the test and left alone by applyDataSnapshot, which records the call without changing
    // what later reads return.
    KORVELDataStoreSnapshot contents;
    // The restore root is two levels above this file, /data/KORVELTessary, which is what the tests
    // expect pending() to be asked for. Without a value the store counts as having no file.
    std::optional<std::filesystem::path> storeURL = std::filesystem::path("/data/KORVELTessary/Database/KORVEL.sqlite");
    struct Applied {
        KORVELDataStoreSnapshot snapshot;
        KORVELDataRestoreScope scope;
        // The contents the caller says the store should still have when the snapshot is applied;
        // kept so a test can check that this condition was passed on.
        std::optional<KORVELDataStoreSnapshot> expected;
    };
    std::vector<Applied> applied;
    // Points to the log of the test fixture, which the file side shares. The fixture owns it, and
    // it may be null here, in which case applying is recorded in applied alone.
    std::vector<std::string>* log = nullptr;

    std::vector<KORVELSession> sessions() override { return contents.sessions; }
    void save(const KORVELSession&) override {}
    void deleteSession(const UUID&) override {}
    std::vector<KORVELProject> projects() override { return contents.projects; }
    void save(const KORVELProject&) override {}
    void deleteProject(const UUID&) override {}
    std::vector<KORVELNotebookFolder> folders(const UUID&) override { return {}; }
    void save(const KORVELNotebookFolder&) override {}
    void deleteFolder(const UUID&) override {}
    KORVELDataStoreSnapshot dataSnapshot() override { return contents; }
    void applyDataSnapshot(const KORVELDataStoreSnapshot& snapshot, const KORVELDataRestoreScope& scope,
                           const std::optional<KORVELDataStoreSnapshot>& expected) override {
        if (log) log->push_back("apply");
        applied.push_back({snapshot, scope, expected});
    }
    KORVELDataStoreRecoveryReport recoveryReport() override { return KORVELDataStoreRecoveryReport(contents, 0, storeURL); }
    std::optional<std::filesystem::path> recoveryStoreURL() const override { return storeURL; }
};

// Pending transactions the test lists; the file side only logs "<verb> <journal id>".
class RecordingDataRestore final : public KORVELRecoverableDataRestore {
public:
    // Handed out by pending() whatever root is asked for, so tests check the root separately
    // through askedRoots.
    std::vector<Prepared> transactions;
    std::vector<std::filesystem::path> askedRoots;
    std::vector<std::string>* log = nullptr;

    // Preparing, installing and committing belong to making a restore, not to recovering from one.
    // Throwing turns an unexpected call into a failure that recover() returns.
    Prepared prepare(const KORVELValidatedDataBackup&, const KORVELDataStoreSnapshot&, const std::filesystem::path&,
                     const KORVELMaintenanceContext&) override {
        throw std::logic_error("not used");
    }
    Prepared installFiles(const Prepared&, const KORVELMaintenanceContext&) override { throw std::logic_error("not used"); }
    void markCommitted(const Prepared&) override { throw std::logic_error("not used"); }
    // Writes through the log without a null check, so the log must be set before recovery runs;
    // SetUp does this.
    void rollbackFiles(const Prepared& prepared) override { log->push_back("rollbackFiles " + prepared.journal.id.uuidString()); }
    void completeRollback(const Prepared& prepared) override { log->push_back("completeRollback " + prepared.journal.id.uuidString()); }
    std::vector<Prepared> pending(const std::filesystem::path& root) override {
        askedRoots.push_back(root);
        return transactions;
    }
};

// A restore that replaced Session A (title "Before" → "After") and added Session B.
class WorkspaceRestoreRecoveryTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    std::shared_ptr<SnapshotRepository> store = std::make_shared<SnapshotRepository>();
    std::shared_ptr<RecordingDataRestore> restore = std::make_shared<RecordingDataRestore>();
    std::vector<std::string> log;
    // Its ID is not in the scope of the transactions below, so its presence in the store must not
    // influence which side the store matches.
    KORVELSession untouched = sampleSession("Outside the scope", Date{1});
    KORVELSession before = sampleSession("Before", Date{2});
    // A copy of before, so both have the same ID and differ in the title set by SetUp. It must be
    // declared after before, because members are initialised in order of declaration.
    KORVELSession after = before;
    KORVELSession added = sampleSession("Added", Date{3});

    void SetUp() override {
        after.title = "After";
        store->log = &log;
        restore->log = &log;
        auto c = collaborators();
        c.repository = store;
        c.dataRestore = restore;
        // Maintenance work goes to the test's own executor, so driving that one executor is enough
        // to carry recovery to its end.
        c.maintenanceExecutor = &executor;
        make(std::move(c));
    }

    // Builds a journal whose scope names two Sessions: the replaced one, under the ID that before
    // and after share, and the added one. Each call takes a new journal ID, which lets the log
    // tell transactions apart.
    Prepared transaction(KORVELDataStoreSnapshot original, KORVELDataStoreSnapshot replacement) {
        Prepared prepared;
        prepared.root = "/data/KORVELTessary";
        prepared.journal.id = UUID::random();
        prepared.directory = prepared.root / "RestoreTransactions" / prepared.journal.id.uuidString();
        prepared.journal.scope = KORVELDataRestoreScope({before.id, added.id}, {}, {});
        prepared.journal.original = std::move(original);
        prepared.journal.replacement = std::move(replacement);
        return prepared;
    }
    // Runs recovery to its end and turns the result into a value: null when it succeeded,
    // otherwise the exception. Waiting comes after the outcome is decided, so it does not block on
    // work that this thread still has to drive.
    std::exception_ptr recover() {
        auto outcome = start(executor, model->recoverInterruptedDataRestores());
        test::driveUntil(executor, [&] { return outcome.isDecided(); });
        try {
            outcome.wait();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
};

TEST_F(WorkspaceRestoreRecoveryTests, AStoreWithoutAFileHasNothingToRecover) {
    store->storeURL = std::nullopt;
    // A transaction is listed on purpose. The result shows that it is not even asked for, since
    // without a store file there is no root to search.
    restore->transactions = {transaction({{before}, {}, {}}, {{after, added}, {}, {}})};
    EXPECT_EQ(recover(), nullptr);
    EXPECT_TRUE(restore->askedRoots.empty());
    EXPECT_TRUE(log.empty());
}

TEST_F(WorkspaceRestoreRecoveryTests, AStoreStillHoldingTheOriginalOnlyRollsTheFilesBack) {
    const Prepared prepared = transaction({{before}, {}, {}}, {{after, added}, {}, {}});
    restore->transactions = {prepared};
    // Within the scope the store holds Before and lacks the added Session, which equals the
    // original. The database was not changed or is already back, so only the files need work.
    store->contents = {{untouched, before}, {}, {}};
    EXPECT_EQ(recover(), nullptr);
    EXPECT_EQ(restore->askedRoots, std::vector<std::filesystem::path>{"/data/KORVELTessary"});
    const std::string id = prepared.journal.id.uuidString();
    EXPECT_EQ(log, (std::vector<std::string>{"rollbackFiles " + id, "completeRollback " + id}));
}

TEST_F(WorkspaceRestoreRecoveryTests, AStoreHoldingTheReplacementGetsTheOriginalBackFirst) {
    const Prepared prepared = transaction({{before}, {}, {}}, {{after, added}, {}, {}});
    restore->transactions = {prepared};
    store->contents = {{added, untouched, after}, {}, {}};  // the replacement, in another order
    EXPECT_EQ(recover(), nullptr);
    const std::string id = prepared.journal.id.uuidString();
    // The database goes back before the files, and the rollback is completed last. If this is cut
    // short after apply, the store already matches the original, and a later run can go on with
    // the files.
    EXPECT_EQ(log, (std::vector<std::string>{"apply", "rollbackFiles " + id, "completeRollback " + id}));
    ASSERT_EQ(store->applied.size(), 1u);
    EXPECT_EQ(store->applied[0].snapshot, prepared.journal.original);
    EXPECT_EQ(store->applied[0].scope, prepared.journal.scope);
    // The original is applied on the condition that the store still holds the replacement, so data
    // changed in the meantime is not overwritten without notice.
    EXPECT_EQ(store->applied[0].expected, prepared.journal.replacement);
}

// The title matches neither Before nor After, so recovery cannot tell which side is right.
// Choosing one would lose the edit, so it reports an error and leaves the journal and files for
// later.
TEST_F(WorkspaceRestoreRecoveryTests, AStoreHoldingNeitherStopsRecoveryAndKeepsEverything) {
    KORVELSession edited = before;
    edited.title = "Edited elsewhere";
    const Prepared first = transaction({{before}, {}, {}}, {{after, added}, {}, {}});
    // A second transaction is waiting behind the first. The empty log below shows that a failure
    // on the first also keeps the second from being rolled back.
    const Prepared second = transaction({{before}, {}, {}}, {{after, added}, {}, {}});
    restore->transactions = {first, second};
    store->contents = {{edited}, {}, {}};
    const auto failure = recover();
    EXPECT_TRUE(test::holds<KORVELRestoreRecoveryError>(failure));
    EXPECT_EQ(errorDescription(failure),
              "KORVEL could not finish restoring the previous saved data. Editing remains disabled; the restore journal and original "
              "files have been preserved.");
    // Neither the store nor the files of either transaction were touched.
    EXPECT_TRUE(log.empty());

    // The start-up load reads nothing and opens read-only recovery with that reason.
    run(model->load());
    onMain([&] {
        EXPECT_FALSE(model->didLoadSessionStoreSuccessfully());
        EXPECT_EQ(model->errorMessage(), errorDescription(failure));
    });
}

}  // namespace
}  // namespace korvel
