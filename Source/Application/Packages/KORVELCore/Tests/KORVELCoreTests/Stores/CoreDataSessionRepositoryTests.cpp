/*
 * Checks the session store on top of SQLite: when it opens, which schema it creates, how values
 * are stored and typed, and how it fails. Constructing a repository does no work on disk; the
 * first fetch or write opens the store, and concurrent callers share that one opening. Rows go in
 * through a transaction passed to performWrite and come back as records whose typed getters return
 * nothing when the stored type does not fit. Hooks and gates hold an opening halfway so that the
 * threading tests control the order. The last test covers the texts and equality of the
 * repository's own errors.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Stores/SessionStoreFixtures.h"

using namespace korvel;
using Values = std::vector<std::pair<std::string, StoredValue>>;

namespace {

// Holds just the values a session row must be given; the other required columns have defaults.
// Tests change entries by position, so createdAt has to stay at index 1.
Values sessionRow(const UUID& id) {
    return {{"id", storedValue(id)}, {"createdAt", storedValue(Date{1.5})}, {"updatedAt", storedValue(Date{2.5})}};
}

// Names only the entity and sets no filter, sort attribute or limit. Tests that want one row set
// matchingID on the result.
StoreFetchRequest all(std::string entity) { return StoreFetchRequest{std::move(entity), {}, {}, true, {}, {}}; }

// A gate that one thread waits at until another opens it.
class Gate {
public:
    // The gate stays open once opened, so it does not matter whether the other thread reaches wait
    // before or after this call.
    void open() {
        std::lock_guard lock(mutex_);
        isOpen_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The condition is tested under the lock before sleeping and after each wake-up. That
        // covers a gate opened earlier as well as wake-ups without a notification.
        changed_.wait(lock, [this] { return isOpen_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool isOpen_ = false;
};

}  // namespace

TEST(CoreDataSessionRepository, FirstOperationCreatesTheStoreInTheCurrentSchema) {
    const std::filesystem::path store = KORVELStoragePaths::databaseURL();
    const std::filesystem::path root = KORVELStoragePaths::root();
    // The path comes from the common storage location and not from a temporary folder, so the test
    // first makes sure that no store is there. An existing one would be opened instead of created.
    ASSERT_FALSE(std::filesystem::exists(root / "Database"));
    CoreDataSessionRepository repository(store, false);
    EXPECT_EQ(repository.storeURL(), store);
    // Construction alone must leave the disk untouched; the folder may appear only with the first
    // operation.
    EXPECT_FALSE(std::filesystem::exists(root / "Database"));

    EXPECT_TRUE(repository.fetchRecords(all("SessionRecord")).empty());
    ASSERT_TRUE(std::filesystem::is_regular_file(store));

    // A separate read-only connection inspects the file, so the checks see what was really written
    // and not what the repository remembers.
    SQLiteDatabase database = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readOnly);
    EXPECT_EQ(database.queryText("PRAGMA journal_mode"), "wal");
    const StoredSchema schema = SessionStoreSchema::read(database);
    EXPECT_EQ(schema.versionIdentifier(), "KORVELModelV11");
    EXPECT_TRUE(SessionStoreSchema::isCompatible(SessionStoreModelBuilder::currentModel(), schema));
    const auto& columns = schema.tables.at("SessionRecord").columns;
    // The loop below indexes the expected list by column position, so a different count has to
    // stop the test here.
    ASSERT_EQ(columns.size(), 17u);
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"id", "BLOB"}, {"title", "TEXT"}, {"createdAt", "REAL"}, {"updatedAt", "REAL"}, {"isPinned", "INTEGER"},
        {"isArchived", "INTEGER"}, {"turnsData", "BLOB"}, {"contextSummaryData", "BLOB"}, {"attachmentRejectionsData", "BLOB"},
        {"attachmentsData", "BLOB"}, {"selectedModelID", "TEXT"}, {"selectedModelRevision", "TEXT"}, {"projectID", "BLOB"},
        {"folderID", "BLOB"}, {"brightArcConfigurationJSON", "TEXT"}, {"providerTargetData", "BLOB"}, {"companionCharacter", "TEXT"},
    };
    for (std::size_t index = 0; index < columns.size(); ++index) {
        EXPECT_EQ(columns[index].name, expected[index].first);
        EXPECT_EQ(columns[index].declaredType, expected[index].second) << columns[index].name;
        // The first six columns, id through isArchived, are required and the rest may be NULL. The
        // check rests on column order, so a new required column must be placed with that in mind.
        EXPECT_EQ(columns[index].notNull, index < 6) << columns[index].name;
    }
    EXPECT_EQ(schema.tables.at("ProjectRecord").columns.size(), 4u);
    EXPECT_EQ(schema.tables.at("NotebookFolderRecord").columns.size(), 7u);
}

// Uses an in-memory store. Rows are first inserted with only their mandatory values to show the
// defaults, then a table of bad inserts shows which constraint fires and that each failure rolls
// back its transaction.
TEST(CoreDataSessionRepository, RequiredValuesDefaultsAndUniqueIdentifiers) {
    CoreDataSessionRepository repository(std::nullopt, true);
    const UUID session = UUID::random();
    const UUID project = UUID::random();
    const UUID folder = UUID::random();
    repository.performWrite([&](SessionStoreTransaction& transaction) {
        transaction.insert("SessionRecord", sessionRow(session));
        transaction.insert("ProjectRecord", {{"id", storedValue(project)}, {"createdAt", storedValue(Date{1})}, {"updatedAt", storedValue(Date{1})}});
        transaction.insert("NotebookFolderRecord", {{"id", storedValue(folder)}, {"notebookID", storedValue(project)},
                                                    {"createdAt", storedValue(Date{1})}, {"updatedAt", storedValue(Date{1})}});
    });

    const auto sessions = repository.fetchRecords(all("SessionRecord"));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].uuid("id"), session);
    EXPECT_EQ(sessions[0].string("title"), "New Session");
    EXPECT_EQ(sessions[0].boolean("isPinned"), false);
    EXPECT_EQ(sessions[0].boolean("isArchived"), false);
    // Optional columns get no default: they are missing, which differs from holding empty bytes.
    EXPECT_TRUE(sessions[0].isMissing("turnsData"));
    EXPECT_TRUE(sessions[0].isMissing("companionCharacter"));
    EXPECT_EQ(repository.fetchRecords(all("ProjectRecord"))[0].string("name"), "New Project");
    const auto folders = repository.fetchRecords(all("NotebookFolderRecord"));
    EXPECT_EQ(folders[0].string("name"), "Folder");
    EXPECT_EQ(folders[0].integer64("sortOrder"), 0);
    EXPECT_TRUE(folders[0].isMissing("parentFolderID"));

    struct Case { std::string_view what; std::string entity; Values values; int extendedCode; };
    // Leaving out the title gives "New Session", but passing NULL explicitly does not trigger the
    // default and breaks the NOT NULL rule. The repeated identifiers are expected to report a
    // UNIQUE violation, which SQLite distinguishes from a primary key violation by its extended
    // code.
    const Case failures[] = {
        {"session without id", "SessionRecord", {{"createdAt", storedValue(Date{1})}, {"updatedAt", storedValue(Date{1})}}, SQLITE_CONSTRAINT_NOTNULL},
        {"session without dates", "SessionRecord", {{"id", storedValue(UUID::random())}}, SQLITE_CONSTRAINT_NOTNULL},
        {"folder without notebook", "NotebookFolderRecord", {{"id", storedValue(UUID::random())}, {"createdAt", storedValue(Date{1})}, {"updatedAt", storedValue(Date{1})}}, SQLITE_CONSTRAINT_NOTNULL},
        {"session with explicit NULL title", "SessionRecord", [&] { Values v = sessionRow(UUID::random()); v.emplace_back("title", std::monostate{}); return v; }(), SQLITE_CONSTRAINT_NOTNULL},
        {"repeated session id", "SessionRecord", sessionRow(session), SQLITE_CONSTRAINT_UNIQUE},
        {"repeated project id", "ProjectRecord", {{"id", storedValue(project)}, {"createdAt", storedValue(Date{1})}, {"updatedAt", storedValue(Date{1})}}, SQLITE_CONSTRAINT_UNIQUE},
        {"repeated folder id", "NotebookFolderRecord", {{"id", storedValue(folder)}, {"notebookID", storedValue(project)}, {"createdAt", storedValue(Date{1})}, {"updatedAt", storedValue(Date{1})}}, SQLITE_CONSTRAINT_UNIQUE},
    };
    for (const auto& c : failures) {
        // A valid insert first: the failing one must take it down with it.
        const UUID innocent = UUID::random();
        // The exception leaves the callback and then performWrite, which must undo the whole
        // transaction on the way. The error must still carry SQLite's extended code when it
        // arrives here.
        try {
            repository.performWrite([&](SessionStoreTransaction& transaction) {
                transaction.insert("SessionRecord", sessionRow(innocent));
                transaction.insert(c.entity, c.values);
            });
            ADD_FAILURE() << c.what << " was stored";
        } catch (const SQLiteError& error) {
            EXPECT_EQ(error.extendedCode(), c.extendedCode) << c.what << ": " << error.description();
        }
        StoreFetchRequest request = all("SessionRecord");
        // Looks for the valid row by its identifier. Finding it would mean that the first insert
        // was committed without the second.
        request.matchingID = innocent;
        EXPECT_TRUE(repository.fetchRecords(request).empty()) << c.what;
    }
    // Only the session from the start remains, so none of the seven failures left a row behind.
    EXPECT_EQ(repository.fetchRecords(all("SessionRecord")).size(), 1u);
}

// SQLite columns have an affinity and not a strict type, so a value of the wrong kind can be
// stored. The test fixes what happens then: the raw value is kept, and the typed getter returns
// nothing instead of converting.
TEST(CoreDataSessionRepository, ValuesKeepTheirStorageClassAndRoundTripExactly) {
    CoreDataSessionRepository repository(std::nullopt, true);
    const UUID id = UUID::random();
    // The fraction uses the full precision of a double. A date passed through text or rounded to
    // milliseconds would not compare equal afterwards.
    const Date created{773'000'000.123456789};
    // Nine bytes of JSON, a NUL and four more bytes make 14. The explicit length is needed to get
    // past the NUL, and the blob must come back with all of them.
    const std::string payload("[{\"a\":1}]\0tail", 14);
    repository.performWrite([&](SessionStoreTransaction& transaction) {
        Values values = sessionRow(id);
        values[1].second = storedValue(created);
        values.emplace_back("turnsData", storedBytes(payload));
        values.emplace_back("attachmentsData", std::string("[]"));          // text where bytes belong
        values.emplace_back("selectedModelID", storedBytes("CM-x"));         // bytes in a TEXT column
        values.emplace_back("selectedModelRevision", std::int64_t{42});      // TEXT affinity turns this into "42"
        values.emplace_back("providerTargetData", storedBytes(""));          // empty bytes, not missing
        transaction.insert("SessionRecord", values);
        Values odd = sessionRow(UUID::random());
        // This text cannot be turned into a number, so the REAL column keeps it as text, and the
        // INTEGER column does the same with "yes".
        odd[1].second = std::string("yesterday");                           // text where a date belongs
        odd.emplace_back("isPinned", std::string("yes"));
        transaction.insert("SessionRecord", odd);
    });
    StoreFetchRequest request = all("SessionRecord");
    request.matchingID = id;
    const auto records = repository.fetchRecords(request);
    ASSERT_EQ(records.size(), 1u);
    const StoredRecord& record = records[0];
    EXPECT_EQ(record.date("createdAt"), created);
    EXPECT_EQ(record.bytes("turnsData"), payload);
    // Text in a bytes column is not passed off as bytes. It is still present, as value and
    // isMissing show, so a caller can tell a wrong type from an absent value.
    EXPECT_EQ(record.bytes("attachmentsData"), std::nullopt);
    EXPECT_EQ(*record.value("attachmentsData"), StoredValue(std::string("[]")));
    EXPECT_FALSE(record.isMissing("attachmentsData"));
    EXPECT_EQ(record.string("selectedModelID"), std::nullopt);
    EXPECT_EQ(*record.value("selectedModelID"), storedBytes("CM-x"));
    // The integer was converted on insert because the column has TEXT affinity; a blob in such a
    // column, as in selectedModelID, is left as it is.
    EXPECT_EQ(record.string("selectedModelRevision"), "42");
    EXPECT_EQ(record.bytes("providerTargetData"), "");
    // An unknown attribute gives a null pointer, so value must be checked before it is
    // dereferenced where the name is not certain.
    EXPECT_EQ(record.value("noSuchAttribute"), nullptr);

    // Sorted by createdAt in descending order, which puts the row with the text date ahead of the
    // one with the number.
    const auto everything = repository.fetchRecords(StoreFetchRequest{"SessionRecord", {}, "createdAt", false, {}, {}});
    ASSERT_EQ(everything.size(), 2u);
    const StoredRecord& odd = everything[0];  // TEXT sorts after every number
    EXPECT_EQ(odd.date("createdAt"), std::nullopt);
    EXPECT_EQ(odd.boolean("isPinned"), std::nullopt);
    EXPECT_EQ(odd.uuid("title"), std::nullopt);
    // In ascending order the number comes first, and the limit of 1 leaves just that row.
    EXPECT_EQ(repository.fetchRecords(StoreFetchRequest{"SessionRecord", {}, "createdAt", true, 1, {}})[0].uuid("id"), id);
    EXPECT_THROW(repository.fetchRecords(all("Nope")), std::invalid_argument);
    // Sort names that are not attributes are refused with invalid_argument before SQLite reports
    // anything, as unknown entities are. Names cannot be bound as SQL parameters, so this check
    // has to stay ahead of building the statement.
    EXPECT_THROW(repository.fetchRecords(StoreFetchRequest{"SessionRecord", {}, "id; DROP TABLE x", true, {}, {}}), std::invalid_argument);
}

TEST(CoreDataSessionRepository, InMemoryStoreCreatesNoFolderAndHasNoURL) {
    korvel::test::TemporaryFolder folder;
    const std::filesystem::path store = folder.path() / "Database" / "KORVEL.sqlite";
    // The second argument wins over the path: the store lives in memory, the given path is ignored
    // and storeURL has nothing to report.
    CoreDataSessionRepository repository(store, true);
    EXPECT_EQ(repository.storeURL(), std::nullopt);
    EXPECT_TRUE(repository.fetchRecords(all("NotebookFolderRecord")).empty());
    repository.performWrite([](SessionStoreTransaction& transaction) { transaction.insert("SessionRecord", sessionRow(UUID::random())); });
    // The row written in one operation is visible in the next, so the same in-memory database has
    // to stay open between them.
    EXPECT_EQ(repository.fetchRecords(all("SessionRecord")).size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// Holds the first opening inside its hook while four more threads ask for data. All five calls
// must succeed although the store is opened once.
TEST(CoreDataSessionRepository, ConcurrentFirstOperationsShareOneOpening) {
    korvel::test::TemporaryFolder folder;
    std::atomic<int> openings{0};
    Gate entered;
    Gate release;
    CoreDataSessionRepository::Options options;
    // Only the first opening waits at the gate. Were a second one to start by mistake, it would
    // run through and show up in the count instead of hanging the test.
    options.storeLoadWillStart = [&] {
        if (openings.fetch_add(1) == 0) {
            entered.open();
            release.wait();
        }
    };
    // The hook refers to the counter and gates by reference, so they are declared before the
    // repository and outlive it.
    CoreDataSessionRepository repository(folder.path() / "Database" / "KORVEL.sqlite", false, options);
    std::atomic<int> succeeded{0};
    std::thread first([&] {
        repository.fetchRecords(all("SessionRecord"));
        ++succeeded;
    });
    // Returns only when the first thread is inside the opening, so the other threads cannot become
    // the first.
    entered.wait();
    std::vector<std::thread> others;
    for (int index = 0; index < 4; ++index) {
        others.emplace_back([&] {
            repository.fetchRecords(all("SessionRecord"));
            ++succeeded;
        });
    }
    // Give the others a moment to queue behind the opening; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.open();
    first.join();
    for (auto& thread : others) thread.join();
    // One held thread plus four others makes five. A later fetch must find the store open and
    // leave the count at 1.
    EXPECT_EQ(succeeded.load(), 5);
    EXPECT_EQ(openings.load(), 1);
    repository.fetchRecords(all("SessionRecord"));
    EXPECT_EQ(openings.load(), 1);
}

// A failed opening must reach every caller that waited for it, but must not be remembered: the
// next operation tries again, and only a success is kept.
TEST(CoreDataSessionRepository, FailedOpeningIsSharedByWaitersAndRetriedByTheNextOperation) {
    korvel::test::TemporaryFolder folder;
    std::atomic<int> openings{0};
    std::atomic<bool> failing{true};
    Gate entered;
    Gate release;
    CoreDataSessionRepository::Options options;
    options.storeLoadWillStart = [&] {
        if (openings.fetch_add(1) == 0) {
            entered.open();
            release.wait();
        }
        // The flag is read after the gate, so the first opening fails once it is released, with
        // the second thread given time to queue behind it.
        if (failing) throw MessageError("The store could not be loaded.");
    };
    CoreDataSessionRepository repository(folder.path() / "KORVEL.sqlite", false, options);
    std::atomic<int> failed{0};
    // The exception is caught inside the thread, since one that left the thread function would end
    // the whole process. Only the exact message counts, so both callers must receive the original
    // error.
    const auto operation = [&] {
        try {
            repository.fetchRecords(all("SessionRecord"));
        } catch (const MessageError& error) {
            if (error.description() == "The store could not be loaded.") ++failed;
        }
    };
    std::thread first(operation);
    entered.wait();
    std::thread second(operation);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.open();
    first.join();
    second.join();
    EXPECT_EQ(failed.load(), 2);

    failing = false;
    // The count is read here and not assumed to be 1. If the second thread arrived after the first
    // failure, it made an attempt of its own and the count is already 2.
    const int before = openings.load();
    EXPECT_NO_THROW(repository.fetchRecords(all("SessionRecord")));
    // The retry opens the store exactly once more, and the fetch after it reuses that opening.
    EXPECT_EQ(openings.load(), before + 1);
    EXPECT_NO_THROW(repository.fetchRecords(all("SessionRecord")));
    EXPECT_EQ(openings.load(), before + 1);
}

TEST(CoreDataSessionRepository, FolderThatCannotBeCreatedFailsUntilItCan) {
    korvel::test::TemporaryFolder folder;
    const std::filesystem::path blocker = folder.path() / "Database";
    // A regular file occupies the folder's name, so the folder cannot be created.
    korvel::test::writeFile(blocker, "a file where the folder belongs");
    CoreDataSessionRepository repository(blocker / "KORVEL.sqlite", false);
    // Trying twice shows that the same repository object reports the failure again. Removing the
    // file is then enough for it to recover, without building a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(repository.fetchRecords(all("SessionRecord")), FileError);
    }
    std::filesystem::remove(blocker);
    EXPECT_TRUE(repository.fetchRecords(all("SessionRecord")).empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(blocker / "KORVEL.sqlite"));

    if (::geteuid() != 0) {
        // Permissions do not stop the superuser, so this half runs only for other users.
        const std::filesystem::path locked = folder.path() / "Locked";
        std::filesystem::create_directories(locked);
        // The folder can be listed and entered but not written to. It already exists, so the
        // failure comes from SQLite creating its file and is an SQLiteError, not a FileError as
        // above.
        std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        CoreDataSessionRepository lockedRepository(locked / "KORVEL.sqlite", false);
        EXPECT_THROW(lockedRepository.fetchRecords(all("SessionRecord")), SQLiteError);
        // Write permission is restored for the retry, and the temporary folder could not be
        // emptied without it either.
        std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
        EXPECT_TRUE(lockedRepository.fetchRecords(all("SessionRecord")).empty());
    }
}

TEST(CoreDataSessionRepository, LoadedStoreKeepsWorkingWithoutItsFolder) {
    korvel::test::TemporaryFolder folder;
    CoreDataSessionRepository repository(folder.path() / "Database" / "KORVEL.sqlite", false);
    repository.performWrite([](SessionStoreTransaction& transaction) { transaction.insert("SessionRecord", sessionRow(UUID::random())); });
    // Deleting the files removes their names, but on POSIX systems an open descriptor still
    // reaches the data. The fetch must therefore use the open connection and must not create the
    // folder again.
    std::filesystem::remove_all(folder.path() / "Database");
    EXPECT_EQ(repository.fetchRecords(all("SessionRecord")).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "Database"));
}

TEST(CoreDataSessionRepository, ForeignDatabaseIsRefusedUntouched) {
    korvel::test::TemporaryFolder folder;
    const std::filesystem::path store = folder.path() / "KORVEL.sqlite";
    {
        // The inner block ends the life of this handle before the digest is taken, so the digest
        // covers the finished file.
        SQLiteDatabase database = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readWriteCreate);
        database.execute("CREATE TABLE notes (body TEXT)");
    }
    const std::string digest = korvel::test::fileDigest(store);
    CoreDataSessionRepository repository(store, false);
    EXPECT_THROW(repository.fetchRecords(all("SessionRecord")), SQLiteError);
    // Equal digests show that the refusal came before any write: no tables were added and the
    // file's journal mode was not changed.
    EXPECT_EQ(korvel::test::fileDigest(store), digest);
}

// Each error has a fixed text without the session identifier or attribute name. Those details take
// part only in equality, so two errors can read the same and still differ.
TEST(CoreDataSessionRepositoryError, DescriptionsAndEquality) {
    using E = CoreDataSessionRepositoryError;
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    const std::pair<E, std::string_view> cases[] = {
        {E::corruptSessionPayload(a, "turnsData"),
         "A stored Session could not be read because its content is invalid or unsupported. Its saved data has been preserved."},
        {E::sessionPayloadEncodingFailed(a, "attachmentsData"),
         "The Session could not be saved because some content could not be encoded. No saved data was changed."},
        {E::staleSessionRevision(a),
         "This Session changed in another workspace or application copy. KORVEL did not overwrite the newer saved content. Reload "
         "saved data before editing it again."},
        {E::unsupportedStoreModel(), "The stored Session database uses an unsupported format and could not be opened."},
        {E::restoreRevisionConflict(), "Saved data changed while restore was being prepared. KORVEL did not commit the restore."},
        {E::invalidRestoreSnapshot(), "The saved data contains invalid or inconsistent records. KORVEL preserved the original store."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        // The text is copied into a string because a string view does not promise a terminating
        // NUL, which the comparison with what() needs.
        EXPECT_STREQ(error.what(), std::string(text).c_str());
        EXPECT_EQ(error, error);
    }
    EXPECT_NE(E::staleSessionRevision(a), E::staleSessionRevision(b));
    EXPECT_EQ(E::unsupportedStoreModel(), E::unsupportedStoreModel());
    EXPECT_NE(E::unsupportedStoreModel(), E::invalidRestoreSnapshot());
    // A missing identifier is a value of its own and does not match just any session.
    EXPECT_NE(E::corruptSessionPayload(std::nullopt, "turnsData"), E::corruptSessionPayload(a, "turnsData"));
    EXPECT_NE(E::corruptSessionPayload(a, "turnsData"), E::corruptSessionPayload(a, "attachmentsData"));
    EXPECT_EQ(E::corruptSessionPayload(a, "turnsData"), E::corruptSessionPayload(a, "turnsData"));
}
