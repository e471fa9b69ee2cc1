/*
 * Runs the migration of a stored Session database against real files, from an older store on disk
 * to its rows read back through the repository. A test prepares the file, in some cases starts a
 * CreatedFilesWatch, and then calls fetchRecords, which is where a store that cannot be opened
 * reports its error; the repository's constructor stands outside the try blocks. Afterwards the
 * tests check rows, stored version, file content and temporary files. Rows come from sampleValue,
 * whose salt makes the text predictable.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/SessionStoreMigration.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Stores/SessionStoreFixtures.h"

using namespace korvel;
using namespace korvel::test;
using Values = std::vector<std::pair<std::string, StoredValue>>;

namespace {

// A value of the attribute's type that differs per attribute and row, so a value moved to the
// wrong column or row shows.
StoredValue sampleValue(const StoreAttribute& attribute, int salt) {
    const std::string tag = attribute.name + "#" + std::to_string(salt);
    switch (attribute.type) {
    case StoreAttributeType::uuid: return storedValue(UUID::random());
    case StoreAttributeType::string: return tag;
    // Near 700'000'000 a double has steps of 2^-23, about 1.19e-7, so the added 1e-7 rounds to one
    // such step and sets the last bit. A value that passes through a less precise form, such as
    // text with few decimals, no longer compares equal.
    case StoreAttributeType::date: return 700'000'000.0 + salt + static_cast<double>(tag.size()) / 1024.0 + 1e-7;
    case StoreAttributeType::boolean: return std::int64_t{salt % 2};
    case StoreAttributeType::integer64: return std::int64_t{1000 + salt};
    // The trailing zero byte would be lost if the bytes were handled as a C string.
    case StoreAttributeType::binaryData: return storedBytes("[\"" + tag + "\"]" + std::string(1, '\0'));
    }
    return std::monostate{};
}

// Pairs every attribute of the entity with a sample, in model order, so a row has exactly the
// columns its version knows and a test can address an attribute by position.
Values fullRow(const StoreEntity& entity, int salt) {
    Values values;
    for (const auto& attribute : entity.properties) values.emplace_back(attribute.name, sampleValue(attribute, salt));
    return values;
}

StoreFetchRequest all(std::string entity) { return StoreFetchRequest{std::move(entity), {}, {}, true, {}, {}}; }

std::filesystem::path storeIn(const TemporaryFolder& folder) { return folder.path() / "Database" / "KORVEL.sqlite"; }

// The V6 in this name is fixed: migrations from versions 1 to 10 are all expected to use it,
// although the store ends at KORVELModelV11.
constexpr std::string_view temporaryPrefix = ".KORVEL.sqlite.KORVELModelV6-";

std::vector<std::string> temporaryStoresCreated(CreatedFilesWatch& watch) {
    std::vector<std::string> names;
    // A UUID's text has 36 characters, so with the 29 of the prefix a temporary store's name has
    // 65; "-wal" makes it 69 and is left out.
    for (auto& name : watch.createdNames()) {
        // The temporary store itself, not its "-wal", "-shm" or "-journal" companions.
        if (name.starts_with(temporaryPrefix) && name.size() == temporaryPrefix.size() + 36) names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(SessionStoreMigration, EveryOlderVersionMigratesKeepingEveryValue) {
    for (int version = 1; version <= 10; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        TemporaryFolder folder;
        const std::filesystem::path store = storeIn(folder);
        const StoreModel source = *SessionStoreModelBuilder::model(version);
        std::map<std::string, std::vector<Values>> written;
        writeStore(store, source, [&](SessionStoreTransaction& transaction) {
            for (const auto& entity : source.entities) {
                for (int salt = 1; salt <= 2; ++salt) {
                    // Version 3 writes salts 31 and 32. The rows are kept in written because their
                    // random UUIDs cannot be computed again for the comparison.
                    written[entity.name].push_back(fullRow(entity, salt + version * 10));
                    transaction.insert(entity.name, written[entity.name].back());
                }
            }
            // Values of another type survive as they are, for the readers to judge.
            Values odd = fullRow(source.entities[0], 99);
            // Positions 1 and 2 are title, a string, and createdAt, a date. Both must come back as
            // the bytes and the text put here, with no conversion to the declared type.
            odd[1].second = storedBytes("title as bytes");
            odd[2].second = std::string("not a date");
            written["SessionRecord"].push_back(odd);
            transaction.insert("SessionRecord", odd);
        });
        CreatedFilesWatch watch(store.parent_path());

        CoreDataSessionRepository repository(store, false);
        const StoreModel current = SessionStoreModelBuilder::currentModel();
        for (const auto& entity : current.entities) {
            // The first fetch migrates the store. Rows are then compared by position, so the test
            // also relies on records coming back in insertion order.
            const auto records = repository.fetchRecords(all(entity.name));
            const auto& rows = written[entity.name];
            ASSERT_EQ(records.size(), rows.size()) << entity.name;
            for (std::size_t row = 0; row < rows.size(); ++row) {
                for (const auto& attribute : entity.properties) {
                    const auto kept = std::find_if(rows[row].begin(), rows[row].end(), [&](const auto& entry) { return entry.first == attribute.name; });
                    // An attribute absent from the source row was added by a later version and
                    // must read as missing, not as its default.
                    if (kept == rows[row].end()) {
                        EXPECT_TRUE(records[row].isMissing(attribute.name)) << entity.name << "." << attribute.name;
                    } else {
                        EXPECT_EQ(*records[row].value(attribute.name), kept->second) << entity.name << "." << attribute.name;
                    }
                }
            }
        }
        // Version 5 has neither the project and folder tables nor selectedModelID, so the new
        // tables exist but are empty.
        if (version == 5) {
            EXPECT_TRUE(repository.fetchRecords(all("ProjectRecord")).empty());
            EXPECT_TRUE(repository.fetchRecords(all("NotebookFolderRecord")).empty());
            EXPECT_TRUE(repository.fetchRecords(all("SessionRecord"))[0].isMissing("selectedModelID"));
        }
        // Version 7 is the first with projectID and ProjectRecord; folderID follows in version 8.
        if (version == 7) {
            const auto sessions = repository.fetchRecords(all("SessionRecord"));
            EXPECT_TRUE(sessions[0].uuid("projectID"));
            EXPECT_TRUE(sessions[0].isMissing("folderID"));
            EXPECT_EQ(repository.fetchRecords(all("ProjectRecord")).size(), 2u);
        }

        EXPECT_EQ(readStoredSchema(store).versionIdentifier(), "KORVELModelV11");
        EXPECT_TRUE(temporaryStoreFiles(store).empty());
        const auto created = temporaryStoresCreated(watch);
        ASSERT_EQ(created.size(), 1u) << ::testing::PrintToString(created);
        const auto identifier = UUID::parse(created[0].substr(temporaryPrefix.size()));
        ASSERT_TRUE(identifier) << created[0];
        EXPECT_EQ(created[0].substr(temporaryPrefix.size()), identifier->uuidString());
    }
}

TEST(SessionStoreMigration, CurrentStoreIsLeftAsItIs) {
    TemporaryFolder folder;
    const std::filesystem::path store = storeIn(folder);
    const StoreModel current = SessionStoreModelBuilder::currentModel();
    writeStore(store, current, [&](SessionStoreTransaction& transaction) { transaction.insert("SessionRecord", fullRow(current.entities[0], 1)); });
    const std::string digest = fileDigest(store);
    CreatedFilesWatch watch(store.parent_path());
    {
        // The braces end the repository's life before the digest is taken, so whatever it does to
        // the file on closing counts as well.
        CoreDataSessionRepository repository(store, false);
        EXPECT_EQ(repository.fetchRecords(all("SessionRecord")).size(), 1u);
    }
    EXPECT_TRUE(temporaryStoresCreated(watch).empty());
    EXPECT_EQ(fileDigest(store), digest);
}

TEST(SessionStoreMigration, StoreOfNoKnownVersionIsRefusedUntouched) {
    struct Case { std::string_view what; std::function<void(const std::filesystem::path&)> write; };
    const Case cases[] = {
        {"an extra attribute", [](const std::filesystem::path& store) {
             // Tables and metadata agree here and the version name is the current one, so the name
             // alone must not get the store accepted.
             StoreModel model = SessionStoreModelBuilder::currentModel();
             model.entities[0].properties.push_back({"mood", StoreAttributeType::string, true, {}});
             writeStore(store, model, [&](SessionStoreTransaction& transaction) {
                 transaction.insert("SessionRecord", fullRow(model.entities[0], 1));
             });
         }},
        {"a column the metadata does not mention", [](const std::filesystem::path& store) {
             // The metadata still describes the current model exactly, so only the table's real
             // columns give the difference away.
             writeStore(store, SessionStoreModelBuilder::currentModel());
             SQLiteDatabase database = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readWrite);
             database.execute("ALTER TABLE \"SessionRecord\" ADD COLUMN mood TEXT");
         }},
        {"an older version without its unique index", [](const std::filesystem::path& store) {
             // Columns and metadata are those of version 3; only the missing index sets this store
             // apart.
             writeStore(store, SessionStoreModelBuilder::makeLegacyV3Model());
             SQLiteDatabase database = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readWrite);
             database.execute("DROP INDEX \"SessionRecord_unique_id\"");
         }},
        {"a newer version with another entity", [](const std::filesystem::path& store) {
             StoreModel model = SessionStoreModelBuilder::makeModel("KORVELModelV12", StoreModelSwitches::all());
             model.entities.push_back({"TagRecord", {{"id", StoreAttributeType::uuid, false, {}}}, {{"id"}}});
             writeStore(store, model);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder folder;
        const std::filesystem::path store = storeIn(folder);
        c.write(store);
        const std::string digest = fileDigest(store);
        CreatedFilesWatch watch(store.parent_path());
        CoreDataSessionRepository repository(store, false);
        // The second attempt uses the same repository, so a refusal must neither be remembered as
        // an open store nor change the answer.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                repository.fetchRecords(all("SessionRecord"));
                ADD_FAILURE() << "opened";
            } catch (const CoreDataSessionRepositoryError& error) {
                EXPECT_EQ(error, CoreDataSessionRepositoryError::unsupportedStoreModel());
                EXPECT_EQ(error.description(), "The stored Session database uses an unsupported format and could not be opened.");
            }
        }
        EXPECT_EQ(fileDigest(store), digest);
        EXPECT_TRUE(temporaryStoresCreated(watch).empty());
    }
}

TEST(SessionStoreMigration, FileThatIsNoDatabaseFailsWithSQLitesErrorUntouched) {
    TemporaryFolder folder;
    const std::filesystem::path store = storeIn(folder);
    // With 36 + 600 bytes the file is longer than SQLite's 100-byte header, so it is rejected for
    // its content: it does not begin with "SQLite format 3".
    const std::string text = "These are my notes, not a database.\n" + std::string(600, 'x');
    writeFile(store, text);
    CoreDataSessionRepository repository(store, false);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            repository.fetchRecords(all("SessionRecord"));
            ADD_FAILURE() << "opened";
        } catch (const SQLiteError& error) {
            EXPECT_EQ(error.code(), SQLITE_NOTADB) << error.description();
        }
    }
    EXPECT_EQ(readFile(store), text);
    EXPECT_TRUE(temporaryStoreFiles(store).empty());
}

TEST(SessionStoreMigration, EmptyFileLeftByAnInterruptedCreationBecomesANewStore) {
    TemporaryFolder folder;
    const std::filesystem::path store = storeIn(folder);
    // SQLite takes a file of zero bytes for an empty database and reports no error, so the
    // repository has to notice the absent tables and create the current schema.
    writeFile(store, "");
    CoreDataSessionRepository repository(store, false);
    EXPECT_TRUE(repository.fetchRecords(all("SessionRecord")).empty());
    EXPECT_EQ(readStoredSchema(store).versionIdentifier(), "KORVELModelV11");
}

TEST(SessionStoreMigration, FailedReplacementLeavesTheStoreAndNoTemporaryFiles) {
    TemporaryFolder folder;
    const std::filesystem::path store = storeIn(folder);
    const StoreModel source = SessionStoreModelBuilder::makeLegacyV5Model();
    writeStore(store, source, [&](SessionStoreTransaction& transaction) { transaction.insert("SessionRecord", fullRow(source.entities[0], 1)); });

    // Another copy of the application holds the write lock for longer than the store waits.
    std::optional<SQLiteDatabase> otherWriter = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readWrite);
    // BEGIN IMMEDIATE takes the write lock at once. In WAL mode readers go on, so the migration
    // can copy the rows and fails only when it needs to write to the store.
    otherWriter->execute("BEGIN IMMEDIATE");
    CoreDataSessionRepository::Options options;
    options.busyTimeoutMilliseconds = 50;
    CoreDataSessionRepository repository(store, false, options);
    CreatedFilesWatch watch(store.parent_path());
    try {
        repository.fetchRecords(all("SessionRecord"));
        ADD_FAILURE() << "migrated under another writer's lock";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.code(), SQLITE_BUSY) << error.description();
    }
    // One creation seen and no file left shows that the temporary store was made and then removed,
    // not that the migration stopped before it.
    EXPECT_EQ(temporaryStoresCreated(watch).size(), 1u);
    EXPECT_TRUE(temporaryStoreFiles(store).empty());
    EXPECT_EQ(readStoredSchema(store).versionIdentifier(), "KORVELModelV5");

    otherWriter->execute("ROLLBACK");
    otherWriter.reset();
    const auto sessions = repository.fetchRecords(all("SessionRecord"));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].string("title"), "title#1");
    EXPECT_EQ(readStoredSchema(store).versionIdentifier(), "KORVELModelV11");
    EXPECT_TRUE(temporaryStoreFiles(store).empty());
}

TEST(SessionStoreMigration, OpeningRemovesWhatAMigrationKilledPartWayLeft) {
    TemporaryFolder folder;
    const std::filesystem::path store = storeIn(folder);
    const StoreModel source = SessionStoreModelBuilder::makeLegacyV5Model();
    writeStore(store, source, [&](SessionStoreTransaction& transaction) { transaction.insert("SessionRecord", fullRow(source.entities[0], 1)); });

    // Another process migrates; it has copied everything into its temporary store and waits for
    // the store's write lock when it is killed.
    std::optional<SQLiteDatabase> otherWriter = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readWrite);
    otherWriter->execute("BEGIN IMMEDIATE");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner: catch (...) holds back exceptions, and _exit
    // ends the process without running exit handlers or destructors such as that of otherWriter.
    if (child == 0) {
        CoreDataSessionRepository::Options options;
        // Longer than the parent's 10 seconds of polling, so the child is still waiting for the
        // lock when it is killed.
        options.busyTimeoutMilliseconds = 60000;
        try {
            CoreDataSessionRepository(store, false, options).fetchRecords(all("SessionRecord"));
        } catch (...) {
        }
        ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Three files are the temporary store, its "-wal" and its "-shm". The deadline keeps a failing
    // child from hanging the test; the ASSERT_GE on leftovers then reports it.
    while (temporaryStoreFiles(store).size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The three files can be there before the copying is finished; this pause gives the child time
    // to reach the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone, with its file locks, before the leftovers are
    // listed and the store is reopened.
    int status = 0;
    ::waitpid(child, &status, 0);
    otherWriter->execute("ROLLBACK");
    otherWriter.reset();
    const auto leftovers = temporaryStoreFiles(store);
    ASSERT_GE(leftovers.size(), 3u) << "the killed migration left its temporary store, -wal and -shm";

    // Names that only look alike stay.
    const std::vector<std::string> unrelated = {".KORVEL.sqlite.KORVELModelV6-not-a-uuid",
                                                ".Other.sqlite.KORVELModelV6-" + UUID::random().uuidString(),
                                                SessionStoreMigration::temporaryStorePath(store, UUID::random()).filename().string() + "-backup"};
    // The names miss the pattern in turn: no UUID, another store's name, and a foreign suffix
    // after a valid name. Each stream is a temporary, closed at the end of its statement.
    for (const auto& name : unrelated) std::ofstream(store.parent_path() / name) << "keep";

    const auto sessions = CoreDataSessionRepository(store, false).fetchRecords(all("SessionRecord"));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(readStoredSchema(store).versionIdentifier(), "KORVELModelV11");
    for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(store.parent_path() / name)) << name;
    for (const auto& name : unrelated) EXPECT_TRUE(std::filesystem::exists(store.parent_path() / name)) << name;

    // A current store is cleaned the same way when it opens.
    const auto stale = SessionStoreMigration::temporaryStorePath(store, UUID::random());
    // The content is no database, so the removal has to go by name.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::ofstream(stale.string() + suffix) << "old";
    CoreDataSessionRepository(store, false).fetchRecords(all("SessionRecord"));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(std::filesystem::exists(stale.string() + suffix)) << suffix;
}

TEST(SessionStoreMigration, TemporaryStoreNameAndVersionDetection) {
    const UUID id = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(SessionStoreMigration::temporaryStorePath("/a/b/KORVEL.sqlite", id).string(),
              "/a/b/.KORVEL.sqlite.KORVELModelV6-E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(SessionStoreMigration::storedVersion(StoredSchema{}), std::nullopt);
}

TEST(SessionStoreMigration, MigratesInAFolderWhoseNameLooksLikeURISyntax) {
    EXPECT_EQ(sqliteFileURI("/a b/c?d#e%f/K.sqlite", "mode=ro"), "file:///a%20b/c%3Fd%23e%25f/K.sqlite?mode=ro");
    EXPECT_EQ(sqliteFileURI("rel/K.sqlite", ""), "file:rel/K.sqlite");
    TemporaryFolder folder;
    const std::filesystem::path store = folder.path() / "notes?mode=rw #1 100%" / "KORVEL.sqlite";
    const StoreModel source = SessionStoreModelBuilder::makeLegacyV2Model();
    writeStore(store, source, [&](SessionStoreTransaction& transaction) { transaction.insert("SessionRecord", fullRow(source.entities[0], 3)); });
    CoreDataSessionRepository repository(store, false);
    const auto sessions = repository.fetchRecords(all("SessionRecord"));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].string("title"), "title#3");
    EXPECT_EQ(readStoredSchema(store).versionIdentifier(), "KORVELModelV11");
    // One entry means that only the oddly named folder exists: a path cut at "?" would have left a
    // file called "notes" beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}
