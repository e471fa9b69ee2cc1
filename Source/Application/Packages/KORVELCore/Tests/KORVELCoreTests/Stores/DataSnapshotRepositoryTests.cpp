/*
 * Checks that a session store can hand out its whole contents as a snapshot, swap a chosen part of
 * them for another snapshot, and report which records it cannot read. Most of the work runs
 * against in-memory stores; the tests with unreadable rows and with the plain Session interface
 * use a database file in a temporary folder. The restore test is one long sequence on a single
 * store, so its later steps depend on what the earlier ones left: refused restores first, then one
 * that succeeds, then edits, then the way back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/JSONSessionRepository.h"
#include "KORVELCore/Stores/KORVELRecoverableDataRepository.h"
#include "KORVELCore/Stores/SessionRecordMapping.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Stores/SessionSamples.h"

using namespace korvel;

namespace {

// An empty optional never equals an error value, so an EXPECT_EQ on this result passes only when
// an error of this type was caught and it is the expected one.
template <class Operation>
std::optional<CoreDataSessionRepositoryError> failure(Operation&& operation) {
    return test::thrownError<CoreDataSessionRepositoryError>(std::forward<Operation>(operation));
}

// Compares two record lists without regard to order. The lists are taken by value, so sorting them
// leaves the caller's snapshots as they were. Ids should be unique within a list, because sorting
// by id alone leaves the order of records that share one unspecified.
template <class Record>
bool sameSet(std::vector<Record> a, std::vector<Record> b) {
    const auto byID = [](const Record& x, const Record& y) { return x.id < y.id; };
    std::sort(a.begin(), a.end(), byID);
    std::sort(b.begin(), b.end(), byID);
    return a == b;
}

bool sameContents(const KORVELDataStoreSnapshot& a, const KORVELDataStoreSnapshot& b) {
    return sameSet(a.sessions, b.sessions) && sameSet(a.projects, b.projects) && sameSet(a.folders, b.folders);
}

// A store with one Notebook holding a Folder and two Sessions, and one Session outside it.
struct Workspace {
    CoreDataSessionRepository repository{std::nullopt, true};
    KORVELProject notebook = test::project("Notebook", Date{5});
    // Reads notebook.id, and members are initialised in the order of declaration, so notebook must
    // stay declared above folder.
    KORVELNotebookFolder folder = test::folder(notebook.id, "Folder", 0);
    KORVELSession first = test::richSession("First", Date{10});
    KORVELSession second = test::plainSession("Second", Date{20});
    KORVELSession outside = test::plainSession("Outside", Date{30});

    Workspace() {
        // The links are set before the saves, because the loop below copies the Sessions into its
        // list and stores them as they are at that moment. The members then match what the store
        // holds.
        first.projectID = notebook.id;
        first.folderID = folder.id;
        second.projectID = notebook.id;
        repository.save(notebook);
        repository.save(folder);
        for (const auto& session : {first, second, outside}) repository.save(session);
    }

    // The Notebook, its Folder and its Sessions.
    KORVELDataRestoreScope scope() const {
        KORVELDataRestoreScope scope;
        scope.sessionIDs = {first.id, second.id};
        scope.projectIDs = {notebook.id};
        scope.folderIDs = {folder.id};
        return scope;
    }
};

}  // namespace

TEST(DataSnapshotRepository, EmptyStore) {
    CoreDataSessionRepository repository(std::nullopt, true);
    const auto snapshot = repository.dataSnapshot();
    EXPECT_TRUE(snapshot.sessions.empty() && snapshot.projects.empty() && snapshot.folders.empty());
    const auto report = repository.recoveryReport();
    EXPECT_EQ(report.unreadableRecordCount(), 0);
    EXPECT_TRUE(report.healthy().sessions.empty());
    EXPECT_FALSE(report.storeURL());
}

TEST(DataSnapshotRepository, RestoreReplacesTheScopeOnlyWhenTheExpectedContentsStillHold) {
    Workspace workspace;
    auto& repository = workspace.repository;
    // Limiting the snapshot to the scope leaves Outside out, hence two Sessions of the three
    // stored.
    const auto original = repository.dataSnapshot().limited(workspace.scope());
    ASSERT_EQ(original.sessions.size(), 2u);

    // The replacement renames the first Session, drops the second and adds a third.
    KORVELDataStoreSnapshot replacement = original;
    replacement.sessions = {workspace.first, test::plainSession("Third", Date{40})};
    replacement.sessions[0].title = "First, restored";
    KORVELDataRestoreScope scope = workspace.scope();
    // The scope must name what is to go as well as what is to come. It now holds First, Second and
    // Third: Second is in the scope but not in the replacement, so it is deleted, and Third would
    // count as a stray record without this line.
    scope.sessionIDs.insert(replacement.sessions[1].id);

    // One title changed since `expected` was taken.
    KORVELDataStoreSnapshot changed = original;
    changed.sessions[0].title += " (edited)";
    // Taken without a scope, so the comparisons below also notice a change to Outside.
    const auto before = repository.dataSnapshot();
    EXPECT_EQ(failure([&] { repository.applyDataSnapshot(replacement, scope, changed); }),
              CoreDataSessionRepositoryError::restoreRevisionConflict());
    EXPECT_TRUE(sameContents(repository.dataSnapshot(), before));

    // A record outside the scope.
    KORVELDataStoreSnapshot stray = replacement;
    stray.projects.push_back(test::project("Stray", Date{1}));
    // No expected contents are passed here, so the refusal is about the replacement itself and not
    // about a conflict.
    EXPECT_EQ(failure([&] { repository.applyDataSnapshot(stray, scope, std::nullopt); }),
              CoreDataSessionRepositoryError::invalidRestoreSnapshot());
    KORVELDataStoreSnapshot twice = replacement;
    // The same Session twice is refused too, although its id is in the scope.
    twice.sessions.push_back(twice.sessions[0]);
    EXPECT_EQ(failure([&] { repository.applyDataSnapshot(twice, scope, std::nullopt); }),
              CoreDataSessionRepositoryError::invalidRestoreSnapshot());
    EXPECT_TRUE(sameContents(repository.dataSnapshot(), before));

    // The expected contents in another order pass.
    KORVELDataStoreSnapshot reordered = original;
    std::reverse(reordered.sessions.begin(), reordered.sessions.end());
    repository.applyDataSnapshot(replacement, scope, reordered);

    const auto after = repository.dataSnapshot();
    EXPECT_TRUE(sameContents(after.limited(scope), replacement));
    // Compares the whole record, so Outside must be both present and unchanged.
    EXPECT_EQ(std::count(after.sessions.begin(), after.sessions.end(), workspace.outside), 1);
    // The restore also updates the revisions the repository remembers for each Session: the entry
    // of the deleted one goes, and the new one gets the revision computed from its restored
    // contents.
    const auto observed = repository.observedSessionRevisions();
    EXPECT_FALSE(observed.contains(workspace.second.id));
    EXPECT_EQ(observed.at(replacement.sessions[1].id), SessionRecordMapping::revision(replacement.sessions[1]));
    // Restored Sessions can be edited without a fresh listing; the deleted one can come back.
    KORVELSession edited = replacement.sessions[0];
    edited.title = "Edited after restore";
    repository.save(edited);
    repository.save(workspace.second);

    // Rolling back: the original applied over the replacement gives exactly the old contents.
    CoreDataSessionRepository fresh(std::nullopt, true);
    // Taken after the two saves above, so the expected contents include the edited title and the
    // returned Second. The scope still names Third, which is how applying the original removes it.
    KORVELDataStoreSnapshot current = repository.dataSnapshot().limited(scope);
    repository.applyDataSnapshot(original, scope, current);
    EXPECT_TRUE(sameContents(repository.dataSnapshot(), before));
}

TEST(DataSnapshotRepository, UnreadableRecordsFailTheSnapshotAndAreCountedByTheReport) {
    const test::TemporaryFolder temporary;
    const auto store = temporary / "Database/KORVEL.sqlite";
    CoreDataSessionRepository repository(store, false);
    const KORVELSession older = test::plainSession("Older", Date{10});
    const KORVELSession newer = test::richSession("Newer", Date{20});
    repository.save(older);
    repository.save(newer);
    const KORVELProject notebook = test::project("Readable", Date{1});
    repository.save(notebook);
    const UUID damagedID = UUID::random();
    // Writes rows directly through a transaction, since save takes whole records and could not
    // produce these. One Session has an object of no use as its turns, and one project has bytes
    // where its name belongs.
    repository.performWrite([&](SessionStoreTransaction& transaction) {
        transaction.insert("SessionRecord", {{"id", storedValue(damagedID)}, {"createdAt", storedValue(Date{1})},
                                             {"updatedAt", storedValue(Date{99})}, {"turnsData", storedBytes("{}")}});
        transaction.insert("ProjectRecord", {{"id", storedValue(UUID::random())}, {"name", storedBytes("x")},
                                             {"createdAt", storedValue(Date{1})}, {"updatedAt", storedValue(Date{1})}});
    });

    // The snapshot fails as a whole instead of leaving the record out, and the error names the
    // record and the field.
    EXPECT_EQ(failure([&] { repository.dataSnapshot(); }), CoreDataSessionRepositoryError::corruptSessionPayload(damagedID, "turnsData"));
    const auto report = repository.recoveryReport();
    EXPECT_EQ(report.unreadableRecordCount(), 2);
    // The vectors are compared in order, so this also fixes that Newer, with Date 20, comes before
    // Older, with Date 10.
    EXPECT_EQ(report.healthy().sessions, (std::vector<KORVELSession>{newer, older}));
    EXPECT_EQ(report.healthy().projects, std::vector<KORVELProject>{notebook});
    EXPECT_EQ(report.storeURL(), store);

    // With the damaged Session gone, the damaged project alone still makes the snapshot fail, this
    // time with an error that names no record.
    repository.performWrite([&](SessionStoreTransaction& transaction) { transaction.deleteRecords("SessionRecord", damagedID); });
    EXPECT_EQ(failure([&] { repository.dataSnapshot(); }), CoreDataSessionRepositoryError::invalidRestoreSnapshot());
}

TEST(DataSnapshotRepository, TheSessionStoreIsRecoverableThroughItsPlainSessionInterface) {
    const test::TemporaryFolder folder;
    const auto store = folder / "Database/KORVEL.sqlite";
    // Held as the workspace model holds it: through the plain Session interface.
    const std::shared_ptr<SessionRepository> held = std::make_shared<CoreDataSessionRepository>(store, false);
    // The cast gives a second view of the same object and owns nothing, so held must outlive it.
    // It yields null when the object lacks the interface.
    auto* recoverable = dynamic_cast<KORVELRecoverableDataRepository*>(held.get());
    ASSERT_NE(recoverable, nullptr);
    EXPECT_EQ(recoverable->recoveryStoreURL(), store);
    EXPECT_FALSE(std::filesystem::exists(store)) << "the location is given without opening the store";

    const KORVELProject notebook = test::project("Notebook", Date{1});
    KORVELSession session = test::plainSession("Kept", Date{2});
    session.projectID = notebook.id;
    recoverable->save(notebook);
    recoverable->save(session);
    const auto before = recoverable->dataSnapshot();
    EXPECT_EQ(before.sessions, std::vector<KORVELSession>{session});

    KORVELDataRestoreScope scope;
    scope.sessionIDs = {session.id};
    KORVELDataStoreSnapshot replacement;
    replacement.sessions = {test::plainSession("Restored", Date{3})};
    // Taking over the id puts the new Session inside the scope and makes it replace the stored
    // one.
    replacement.sessions[0].id = session.id;
    // The snapshot also holds the notebook, which the scope does not name, so the expected
    // contents are cut down to the scope first.
    recoverable->applyDataSnapshot(replacement, scope, before.limited(scope));
    EXPECT_EQ(held->sessions(), replacement.sessions);
    EXPECT_EQ(recoverable->recoveryReport().healthy().sessions, replacement.sessions);

    // The same path is passed, but the second argument makes the store an in-memory one, which has
    // no location to report.
    const std::shared_ptr<SessionRepository> inMemory = std::make_shared<CoreDataSessionRepository>(store, true);
    EXPECT_FALSE(dynamic_cast<KORVELRecoverableDataRepository&>(*inMemory).recoveryStoreURL());
    // A store without these operations is told apart.
    const std::shared_ptr<SessionRepository> plain = std::make_shared<JSONSessionRepository>(folder / "sessions.json");
    EXPECT_EQ(dynamic_cast<KORVELRecoverableDataRepository*>(plain.get()), nullptr);
}
