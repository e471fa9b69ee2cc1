/*
 * Checks how a CoreDataSessionRepository lists, saves and deletes sessions without overwriting
 * changes it has not seen. A repository remembers the revision of a session when it lists or saves
 * it, and a later save or delete goes through when the stored record still has that revision. The
 * tests break this agreement with a second repository on the same file, with raw rows and with
 * competing threads, then check both the error and the state left behind. Others cover reading
 * from a forked process, damaged or repeated records, and content that cannot be encoded.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/SessionRecordMapping.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Memory/ScopedHostMemory.h"
#include "Stores/SessionSamples.h"

using namespace korvel;

namespace {

const std::string sessionEntity = "SessionRecord";

template <class Operation>
std::optional<CoreDataSessionRepositoryError> failure(Operation&& operation) {
    return test::thrownError<CoreDataSessionRepositoryError>(std::forward<Operation>(operation));
}

std::vector<std::string> titles(const std::vector<KORVELSession>& sessions) {
    std::vector<std::string> result;
    for (const auto& session : sessions) result.push_back(session.title);
    return result;
}

const std::string staleText =
    "This Session changed in another workspace or application copy. KORVEL did not overwrite the newer saved content. "
    "Reload saved data before editing it again.";

}  // namespace

TEST(SessionRepository, ListsNewestFirstWithArchivedAndSavedValuesReadBackEqual) {
    CoreDataSessionRepository repository(std::nullopt, true);
    EXPECT_TRUE(repository.sessions().empty());
    EXPECT_TRUE(repository.observedSessionRevisions().empty());

    KORVELSession older = test::richSession("Older", Date{10});
    KORVELSession archived = test::plainSession("Archived", Date{30});
    // Archiving does not hide a session from this listing; it takes its place by date, 30 falling
    // between 40 and 10.
    archived.isArchived = true;
    KORVELSession newest = test::plainSession("Newest", Date{40});
    for (const auto& session : {older, archived, newest}) repository.save(session);

    const auto listed = repository.sessions();
    EXPECT_EQ(titles(listed), (std::vector<std::string>{"Newest", "Archived", "Older"}));
    EXPECT_EQ(listed[2], older);
    const auto observed = repository.observedSessionRevisions();
    ASSERT_EQ(observed.size(), 3u);
    EXPECT_EQ(observed.at(older.id), SessionRecordMapping::revision(older));
}

TEST(SessionRepository, SavesReplaceTheWholeRecordUnderTheObservedRevision) {
    CoreDataSessionRepository repository(std::nullopt, true);
    KORVELSession session = test::richSession("First", Date{10});
    repository.save(session);
    EXPECT_EQ(repository.observedSessionRevisions().at(session.id), SessionRecordMapping::revision(session));

    // Saved twice without listing: the first save recorded what it wrote.
    session.title = "Second";
    // Emptying these fields shows that a save writes the whole record: the columns must turn into
    // "[]" or NULL instead of keeping what First stored.
    session.turns.clear();
    session.contextSummary.reset();
    session.providerTarget.reset();
    session.companionCharacter.reset();
    repository.save(session);
    const auto records = repository.fetchRecords({sessionEntity, {}, {}, true, {}, {}});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].string("title"), "Second");
    EXPECT_EQ(records[0].bytes("turnsData"), "[]");
    EXPECT_TRUE(records[0].isMissing("contextSummaryData"));
    EXPECT_TRUE(records[0].isMissing("providerTargetData"));
    EXPECT_TRUE(records[0].isMissing("companionCharacter"));
    EXPECT_EQ(repository.sessions(), std::vector<KORVELSession>{session});
}

TEST(SessionRepository, RefusesToOverwriteWhatItHasNotSeenOrWhatChangedElsewhere) {
    const test::TemporaryFolder folder;
    const auto store = folder / "Database/KORVEL.sqlite";
    // Two repositories on one file act as two application copies. Each keeps its own observed
    // revisions, which the steps below play against each other.
    CoreDataSessionRepository first(store, false);
    CoreDataSessionRepository second(store, false);
    KORVELSession session = test::richSession("Mine", Date{10});
    first.save(session);

    // Stored but never listed by `second`.
    KORVELSession theirs = session;
    theirs.title = "Theirs";
    auto error = failure([&] { second.save(theirs); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CoreDataSessionRepositoryError::staleSessionRevision(session.id));
    EXPECT_EQ(error->description(), staleText);
    EXPECT_EQ(failure([&] { second.deleteSession(session.id); }), CoreDataSessionRepositoryError::staleSessionRevision(session.id));
    EXPECT_EQ(titles(first.sessions()), std::vector<std::string>{"Mine"});

    // Changed by `second` after `first` listed it.
    second.sessions();
    // `second` has just listed the stored value, so this save passes, and the revision that
    // `first` holds is now out of date.
    second.save(theirs);
    KORVELSession mine = session;
    mine.title = "Mine again";
    EXPECT_EQ(failure([&] { first.save(mine); }), CoreDataSessionRepositoryError::staleSessionRevision(session.id));
    EXPECT_EQ(titles(second.sessions()), std::vector<std::string>{"Theirs"});
    // Listing alone is enough to make the next save pass. The check compares revisions and does
    // not merge content, so Mine again replaces Theirs.
    first.sessions();
    first.save(mine);
    EXPECT_EQ(titles(second.sessions()), std::vector<std::string>{"Mine again"});

    // Deleted by `second` after `first` saw it: saving is stale, deleting succeeds.
    second.deleteSession(session.id);
    EXPECT_EQ(failure([&] { first.save(mine); }), CoreDataSessionRepositoryError::staleSessionRevision(session.id));
    // The record is already gone, so there is nothing to refuse, and the call also forgets the
    // observed revision. That is what lets the following save insert the session as new; with the
    // old revision still held it was refused as stale.
    first.deleteSession(session.id);
    EXPECT_FALSE(first.observedSessionRevisions().contains(session.id));
    first.save(mine);  // now a new Session to this repository
    EXPECT_EQ(titles(second.sessions()), std::vector<std::string>{"Mine again"});

    // An identifier nobody knows.
    first.deleteSession(UUID::random());
    EXPECT_EQ(first.sessions().size(), 1u);
}

TEST(SessionRepository, AnotherProcessListsTheSameSessionsAndRevisions) {
    const test::TemporaryFolder folder;
    const auto store = folder / "Database/KORVEL.sqlite";
    // The listing in order, then every observed revision, sorted by identifier.
    const auto describe = [](CoreDataSessionRepository& repository) {
        std::string text;
        // The listing has to come first, because it fills the observed revisions read below.
        for (const auto& session : repository.sessions()) text += session.id.uuidString() + " " + session.title + "\n";
        std::vector<std::string> revisions;
        for (const auto& [id, revision] : repository.observedSessionRevisions()) revisions.push_back(id.uuidString() + "=" + revision);
        // Sorting removes the container's iteration order, so the two descriptions can be compared
        // as text.
        std::sort(revisions.begin(), revisions.end());
        for (const auto& line : revisions) text += line + "\n";
        return text;
    };
    {
        CoreDataSessionRepository repository(store, false);
        for (int index = 0; index < 4; ++index) repository.save(test::richSession("S" + std::to_string(index), Date{10.0 + index}));
    }
    CoreDataSessionRepository repository(store, false);
    const std::string expected = describe(repository);
    for (const auto& [id, revision] : repository.observedSessionRevisions()) ASSERT_EQ(revision.size(), 64u);

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both paths, so it does not run the rest of the test
    // program or flush output buffers copied from the parent. Code 2 means an exception, 3 an
    // incomplete write.
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string text;
        try {
            // An SQLite connection must not be carried across a fork, so the child opens its own
            // repository.
            CoreDataSessionRepository fresh(store, false);
            text = describe(fresh);
        } catch (...) {
            ::_exit(2);
        }
        const ssize_t written = ::write(pipeEnds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(pipeEnds[1]);
    std::string received;
    char buffer[4096];
    // read returns 0 once no write end is open, which is why the parent has closed its copy before
    // this loop. Reading comes before waitpid, since a child blocked on a full pipe would not
    // exit.
    for (ssize_t count; (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(count));
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(received, expected);
    // UUID text takes 36 characters and a space follows, so the first title starts at 37. S3 has
    // the latest date, 13.
    EXPECT_EQ(received.substr(37, 2), "S3");  // newest first
}

TEST(SessionRepository, UnreadableOrDuplicatedRecordsFailTheListingAndKeepTheObservedRevisions) {
    const test::TemporaryFolder folder;
    const auto store = folder / "Database/KORVEL.sqlite";
    CoreDataSessionRepository repository(store, false);
    const KORVELSession good = test::plainSession("Good", Date{5});
    repository.save(good);
    const auto observed = repository.observedSessionRevisions();

    const UUID damagedID = UUID::random();
    repository.performWrite([&](SessionStoreTransaction& transaction) {
        transaction.insert(sessionEntity, {{"id", storedValue(damagedID)}, {"createdAt", storedValue(Date{1})},
                                           {"updatedAt", storedValue(Date{9})}, {"turnsData", storedBytes("{}")}});
    });
    EXPECT_EQ(failure([&] { repository.sessions(); }), CoreDataSessionRepositoryError::corruptSessionPayload(damagedID, "turnsData"));
    // A damaged record also stops a save or delete of it.
    KORVELSession replacement = test::plainSession("Replacement", Date{9});
    replacement.id = damagedID;
    // The stored record is read before anything is replaced, and its damage is reported even
    // though this repository has no revision for the id.
    EXPECT_EQ(failure([&] { repository.save(replacement); }), CoreDataSessionRepositoryError::corruptSessionPayload(damagedID, "turnsData"));
    EXPECT_EQ(failure([&] { repository.deleteSession(damagedID); }), CoreDataSessionRepositoryError::corruptSessionPayload(damagedID, "turnsData"));
    // The failed listing, save and delete leave the observed revisions as they were.
    EXPECT_EQ(repository.observedSessionRevisions(), observed);

    // Another writer drops the uniqueness of `id` under the open store and repeats a Session.
    repository.performWrite([&](SessionStoreTransaction& transaction) { transaction.deleteRecords(sessionEntity, damagedID); });
    {
        // The damaged row has been deleted, so the repeated id is what fails the next listing.
        // This second connection works on the same file while `repository` stays open.
        SQLiteDatabase other = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readWrite);
        // The index has to go first, or the insert would be refused. The table holds just Good at
        // this point, and copying it onto itself gives two rows with one id.
        other.execute("DROP INDEX \"SessionRecord_unique_id\"");
        other.execute("INSERT INTO \"SessionRecord\" SELECT * FROM \"SessionRecord\"");
    }
    const auto error = failure([&] { repository.sessions(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CoreDataSessionRepositoryError::invalidRestoreSnapshot());
    EXPECT_EQ(error->description(), "The saved data contains invalid or inconsistent records. KORVEL preserved the original store.");
    EXPECT_EQ(repository.observedSessionRevisions(), observed);
}

TEST(SessionRepository, StoredBrightArcConfigurationsListWhateverTheMemory) {
    constexpr std::uint64_t gib = 1ull << 30;
    const test::TemporaryFolder folder;
    const auto store = folder / "Database/KORVEL.sqlite";
    KORVELSession session = test::richSession("Tools", Date{7});
    {
        // The configuration is built and saved with plenty of memory reported; the scope then
        // ends, and the listings below run under other conditions.
        const test::ScopedHostMemory plenty(32 * gib, LocalMemoryPressure::normal);
        session.turns[0].requestSnapshot->brightArc = RuntimeBrightArcRequest::make(
            R"({"tools":[{"name":"lookup","description":"Finds a word.","parametersJSON":"{\"type\":\"object\",\"properties\":{\"word\":{\"type\":\"string\"}},\"required\":[\"word\"],\"additionalProperties\":false}"}],)"
            R"("responseFormat":{"kind":"json_schema","schemaJSON":"{\"type\":\"integer\"}"},"toolChoice":"none"})");
        CoreDataSessionRepository(store, false).save(session);
    }
    // The two cases change one condition at a time: pressure rises with 32 GiB available, then 3
    // GiB remains at normal pressure. A new repository in each round makes the value come from the
    // file, and it must equal the saved session, brightArc included.
    for (const auto& [available, pressure] : {std::pair{32 * gib, LocalMemoryPressure::elevated},
                                              std::pair{3 * gib, LocalMemoryPressure::normal}}) {
        const test::ScopedHostMemory memory(available, pressure);
        CoreDataSessionRepository repository(store, false);
        const auto listed = repository.sessions();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0], session);
    }
}

TEST(SessionRepository, ALargeListingReportsTheFirstUnreadableRecordInListingOrder) {
    CoreDataSessionRepository repository(std::nullopt, true);
    std::vector<UUID> damaged;
    repository.performWrite([&](SessionStoreTransaction& transaction) {
        for (int index = 0; index < 600; ++index) {
            const KORVELSession session = test::plainSession("S", Date{static_cast<double>(index)});
            auto values = SessionRecordMapping::apply(session, SessionRecordMapping::encodePayloads(session));
            // Damaged at the oldest, a middle and a newer position; the newer one is listed first.
            if (index == 0 || index == 300 || index == 450) {
                // Appends the bad value, then erases the first turnsData entry, which is the one
                // from apply. The row ends up with a single, damaged entry for that column.
                values.emplace_back("turnsData", storedBytes("{}"));
                values.erase(std::find_if(values.begin(), values.end(), [](const auto& entry) { return entry.first == "turnsData"; }));
                damaged.push_back(session.id);
            }
            transaction.insert(sessionEntity, values);
        }
    });
    // `damaged` holds the ids of indices 0, 300 and 450 in that order. The index is also the date,
    // so a listing from newest to oldest reaches 450 first and damaged[2] must be the one
    // reported.
    EXPECT_EQ(failure([&] { repository.sessions(); }), CoreDataSessionRepositoryError::corruptSessionPayload(damaged[2], "turnsData"));
    repository.performWrite([&](SessionStoreTransaction& transaction) {
        for (const auto& id : damaged) transaction.deleteRecords(sessionEntity, id);
    });
    const auto listed = repository.sessions();
    ASSERT_EQ(listed.size(), 597u);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; }));
    EXPECT_EQ(repository.observedSessionRevisions().at(listed[100].id), SessionRecordMapping::revision(listed[100]));
}

TEST(SessionRepository, EncodingFailureTouchesNoStore) {
    const test::TemporaryFolder folder;
    const auto store = folder / "Database/KORVEL.sqlite";
    CoreDataSessionRepository repository(store, false);
    KORVELSession session = test::richSession("Bad", Date{1});
    // The byte 0xFF cannot occur in UTF-8.
    session.turns[0].text = "\xFF";
    EXPECT_EQ(failure([&] { repository.save(session); }), CoreDataSessionRepositoryError::sessionPayloadEncodingFailed(session.id, "turnsData"));
    // Even the parent folder is missing, so neither the constructor nor the failed save created
    // it: payloads are encoded before the store is set up.
    EXPECT_FALSE(std::filesystem::exists(store.parent_path()));
}

TEST(SessionRepository, ConcurrentSavesBasedOnOneRevisionLetExactlyOneWin) {
    // Every call announces itself once it is about to wait for the connection.
    std::mutex mutex;
    std::condition_variable changed;
    // `mutex` guards this counter and the two flags below, and `changed` announces changes to
    // them.
    int waiting = 0;
    CoreDataSessionRepository::Options options;
    options.storeWorkWillStart = [&] {
        std::lock_guard lock(mutex);
        ++waiting;
        changed.notify_all();
    };
    CoreDataSessionRepository repository(std::nullopt, true, options);
    const KORVELSession session = test::richSession("Start", Date{1});
    repository.save(session);

    // Hold the connection until all eight saves have taken the same expected revision.
    bool holding = false;
    bool release = false;
    std::thread holder([&] {
        // The connection stays taken while this callback runs. Waiting on `changed` releases
        // `mutex`, which the savers need in order to count themselves.
        repository.performRead([&](SessionStoreTransaction&) {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    });
    {
        std::unique_lock lock(mutex);
        // Savers start after the holder has the connection; a saver that got in earlier could
        // finish before the others took their expected revision.
        changed.wait(lock, [&] { return holding; });
    }
    std::atomic<int> saved{0};
    std::atomic<int> stale{0};
    std::vector<std::thread> savers;
    for (int index = 0; index < 8; ++index) {
        savers.emplace_back([&, index] {
            KORVELSession edited = session;
            edited.title = "Edit " + std::to_string(index);
            try {
                repository.save(edited);
                ++saved;
            } catch (const CoreDataSessionRepositoryError& error) {
                // Other errors are not counted, so they would leave the two totals short of eight.
                if (error == CoreDataSessionRepositoryError::staleSessionRevision(session.id)) ++stale;
            }
        });
    }
    {
        std::unique_lock lock(mutex);
        // Ten announcements mean the savers have taken their revision and wait. Released sooner, a
        // late saver could pick up the winner's new revision and succeed as well.
        changed.wait(lock, [&] { return waiting == 1 + 1 + 8; });  // first save, holder, savers
        release = true;
        changed.notify_all();
    }
    holder.join();
    for (auto& thread : savers) thread.join();
    EXPECT_EQ(saved.load(), 1);
    // The first save to run replaces the stored revision; the other seven still carry the old one
    // and are refused.
    EXPECT_EQ(stale.load(), 7);
    // The winner's value is what the store holds and what the repository observed.
    const auto listed = repository.sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].title.starts_with("Edit "));
}
