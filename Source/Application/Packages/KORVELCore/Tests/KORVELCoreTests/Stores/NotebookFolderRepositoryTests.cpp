/*
 * Exercises a CoreDataSessionRepository that stores notebooks, the folders inside them and the
 * sessions filed there, checking listing order, tolerance for damaged rows and the effect of
 * deletions. The helpers build sessions with chosen notebook and folder ids and reduce results to
 * names or thrown errors, which the tests compare as values. Damaged or unseen rows go in through
 * performWrite, which records no observed revision for them. Deleting a notebook depends on those
 * revisions: a session has to be listed or saved by the same repository before it can be detached.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/SessionRecordMapping.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Stores/SessionSamples.h"

using namespace korvel;

namespace {

template <class Operation>
std::optional<CoreDataSessionRepositoryError> failure(Operation&& operation) {
    return test::thrownError<CoreDataSessionRepositoryError>(std::forward<Operation>(operation));
}

std::vector<std::string> names(const std::vector<KORVELNotebookFolder>& folders) {
    std::vector<std::string> result;
    for (const auto& folder : folders) result.push_back(folder.name);
    return result;
}

// Sets the two ids independently and does not check that the folder belongs to the notebook.
// Sessions made here share one date, so look them up with byID rather than by position.
KORVELSession sessionIn(std::string title, std::optional<UUID> projectID, std::optional<UUID> folderID) {
    KORVELSession session = test::richSession(std::move(title), Date{10});
    session.projectID = projectID;
    session.folderID = folderID;
    return session;
}

// The id must be present, because the search result is dereferenced directly. The reference points
// into `sessions`, so keep that vector alive while using it.
const KORVELSession& byID(const std::vector<KORVELSession>& sessions, const UUID& id) {
    return *std::find_if(sessions.begin(), sessions.end(), [&](const auto& session) { return session.id == id; });
}

}  // namespace

TEST(NotebookFolderRepository, ProjectsListNewestFirstAndReadDamagedRecordsLeniently) {
    CoreDataSessionRepository repository(std::nullopt, true);
    EXPECT_TRUE(repository.projects().empty());
    EXPECT_TRUE(repository.folders(UUID::random()).empty());

    KORVELProject work = test::project("Work", Date{20});
    repository.save(test::project("Home", Date{10}));
    repository.save(work);
    // Saving the same id again replaces the record: the listing below has three entries, not four.
    work.name = "Work, renamed";
    work.updatedAt = Date{30};
    repository.save(work);
    // Only updatedAt is readable in this row. Its value 15 places the row between Work at 30 and
    // Home at 10.
    repository.performWrite([](SessionStoreTransaction& transaction) {
        transaction.insert("ProjectRecord", {{"id", std::string("not a uuid")}, {"name", storedBytes("Damaged")},
                                             {"createdAt", std::string("then")}, {"updatedAt", storedValue(Date{15})}});
    });

    const auto first = repository.projects();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], work);
    EXPECT_EQ(first[1].name, "Recovered Project");
    EXPECT_EQ(first[1].createdAt.timeIntervalSinceReferenceDate, -63114076800.0);
    EXPECT_EQ(first[2].name, "Home");
    const auto second = repository.projects();
    // An unreadable id is replaced with a new one on each listing, so it cannot be used to find
    // the stored row again.
    EXPECT_NE(second[1].id, first[1].id);
    // Saving the listed value adds a record instead of repairing the damaged one.
    repository.save(second[1]);
    EXPECT_EQ(repository.projects().size(), 4u);
}

TEST(NotebookFolderRepository, FoldersOfOneNotebookBySortOrderThenName) {
    CoreDataSessionRepository repository(std::nullopt, true);
    const UUID notebook = UUID::random();
    repository.save(test::folder(notebook, "b", 1));
    repository.save(test::folder(notebook, "z", 0));
    repository.save(test::folder(notebook, "a", 1));
    repository.save(test::folder(UUID::random(), "elsewhere", 0));
    // Saved at sortOrder -5 under a parent, then at 2 with no parent. Keeping the old order would
    // list c first, and keeping the old parent would break the equality check on the last entry.
    KORVELNotebookFolder moved = test::folder(notebook, "c", -5, UUID::random());
    repository.save(moved);
    moved.parentFolderID.reset();
    moved.sortOrder = 2;
    repository.save(moved);
    repository.performWrite([&](SessionStoreTransaction& transaction) {
        transaction.insert("NotebookFolderRecord", {{"id", storedValue(UUID::random())}, {"notebookID", storedValue(notebook)},
                                                    {"name", storedBytes("x")}, {"sortOrder", std::string("first")},
                                                    {"createdAt", storedValue(Date{1})}, {"updatedAt", storedValue(Date{1})}});
    });

    const auto listed = repository.folders(notebook);
    // The row with the unreadable name and sortOrder appears as Folder, ahead of z at 0. The tie
    // between a and b at 1 is settled by name, and c follows at 2.
    EXPECT_EQ(names(listed), (std::vector<std::string>{"Folder", "z", "a", "b", "c"}));
    EXPECT_EQ(listed.back(), moved);
}

TEST(NotebookFolderRepository, DeletingAFolderRemovesItAndItsChildrenAndLiftsItsSessions) {
    CoreDataSessionRepository repository(std::nullopt, true);
    const KORVELProject notebook = test::project("Notebook", Date{1});
    repository.save(notebook);
    // A chain three deep, F containing C containing G. Deleting F reaches one level down: C goes
    // with it, while G stays and keeps C's id as its parent.
    const auto f = test::folder(notebook.id, "F", 0);
    const auto c = test::folder(notebook.id, "C", 0, f.id);
    const auto g = test::folder(notebook.id, "G", 0, c.id);
    for (const auto& folder : {f, c, g}) repository.save(folder);
    const KORVELSession inF = sessionIn("in F", notebook.id, f.id);
    const KORVELSession inC = sessionIn("in C", notebook.id, c.id);
    repository.save(inF);
    repository.save(inC);

    repository.deleteFolder(f.id);
    EXPECT_EQ(names(repository.folders(notebook.id)), std::vector<std::string>{"G"});
    EXPECT_EQ(repository.folders(notebook.id)[0].parentFolderID, c.id);
    const auto listed = repository.sessions();
    EXPECT_EQ(byID(listed, inF.id).projectID, notebook.id);
    // The session in F stays in the notebook without a folder; the one in C keeps C's id.
    EXPECT_FALSE(byID(listed, inF.id).folderID);
    EXPECT_EQ(byID(listed, inC.id).folderID, c.id);
}

TEST(NotebookFolderRepository, DeletingANotebookDetachesItsSessionsUnderTheRevisionCheck) {
    const test::TemporaryFolder temporary;
    const auto store = temporary / "Database/KORVEL.sqlite";
    CoreDataSessionRepository repository(store, false);
    const KORVELProject notebook = test::project("Notebook", Date{1});
    repository.save(notebook);
    const auto folder = test::folder(notebook.id, "F", 0);
    repository.save(folder);
    const KORVELSession top = sessionIn("top", notebook.id, std::nullopt);
    const KORVELSession filed = sessionIn("filed", notebook.id, folder.id);
    const KORVELSession elsewhere = sessionIn("elsewhere", UUID::random(), std::nullopt);
    for (const auto& session : {top, filed, elsewhere}) repository.save(session);

    // Changed by another copy: nothing is deleted or detached.
    CoreDataSessionRepository other(store, false);
    // Listing first gives `other` the stored revisions; without it the save below would itself be
    // refused as stale.
    other.sessions();
    KORVELSession changed = filed;
    changed.title = "changed elsewhere";
    other.save(changed);
    EXPECT_EQ(failure([&] { repository.deleteProject(notebook.id); }), CoreDataSessionRepositoryError::staleSessionRevision(filed.id));
    EXPECT_EQ(repository.projects().size(), 1u);
    EXPECT_EQ(other.sessions().size(), 3u);
    // The stale session `filed` stops the whole delete, so `top`, whose revision still matched,
    // keeps its notebook as well.
    for (const auto& session : other.sessions()) EXPECT_NE(session.projectID, std::nullopt);

    // A fresh listing records the new revision of `filed`, so the same delete now passes.
    repository.sessions();
    repository.deleteProject(notebook.id);
    EXPECT_TRUE(repository.projects().empty());
    // The folder outlives its notebook, and a detached session loses its projectID but keeps its
    // folderID.
    EXPECT_EQ(names(repository.folders(notebook.id)), std::vector<std::string>{"F"});
    const auto listed = other.sessions();
    EXPECT_FALSE(byID(listed, top.id).projectID);
    EXPECT_FALSE(byID(listed, filed.id).projectID);
    EXPECT_EQ(byID(listed, filed.id).folderID, folder.id);
    EXPECT_EQ(byID(listed, elsewhere.id), elsewhere);

    // The detached Sessions' new revisions were recorded: editing one needs no fresh listing.
    KORVELSession edited = byID(listed, top.id);
    edited.title = "edited";
    repository.save(edited);
}

TEST(NotebookFolderRepository, DeletingAMissingNotebookStillDetachesSessionsThatNameIt) {
    CoreDataSessionRepository repository(std::nullopt, true);
    const UUID gone = UUID::random();
    const KORVELSession session = sessionIn("orphan", gone, std::nullopt);
    repository.save(session);
    // No project record has this id, yet the call succeeds and clears the id from the session,
    // whose revision is known from the save.
    repository.deleteProject(gone);
    EXPECT_FALSE(repository.sessions()[0].projectID);

    // A Session stored by someone else and never seen here blocks the delete.
    KORVELSession unseen = sessionIn("unseen", gone, std::nullopt);
    repository.performWrite([&](SessionStoreTransaction& transaction) {
        // The row is complete and readable, so what blocks the delete is the missing observed
        // revision, not damage.
        transaction.insert("SessionRecord", SessionRecordMapping::apply(unseen, SessionRecordMapping::encodePayloads(unseen)));
    });
    EXPECT_EQ(failure([&] { repository.deleteProject(gone); }), CoreDataSessionRepositoryError::staleSessionRevision(unseen.id));
}
