/*
 * Checks how a workspace model comes up: reading the build configuration, loading Sessions,
 * Notebooks and Folders, closing interrupted turns, renaming old companion titles, and entering
 * read-only recovery when the store cannot be read. Most tests fill the fixture's repository or a
 * real SQLite file, make a model, run load() to its end and inspect the model inside onMain. Tests
 * that need a configuration on disk hold a ResourceCopy, which must exist before the model reads
 * it and stay alive until then. That class and the time zone test change process-wide state and
 * set it again when they finish.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unicode/timezone.h>

#include "Application/Workspace/CompanionSessionTitle.h"
#include "Application/Workspace/WorkspaceModelDefaults.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/KORVELRecoverableDataRepository.h"
#include "KORVELCore/Stores/SessionStoreTransaction.h"
#include "KORVELCore/Stores/StoredRecord.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Support/RuntimeExecutable.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::sampleTurn;

// The configuration as the build staged it, with its pins filled in, beside the programs.
std::filesystem::path packagedResources() { return test::runtimeExecutable().parent_path() / "Resources"; }

// Points the resource lookup at a copy of the packaged configuration for the test's lifetime.
class ResourceCopy {
public:
    // Tests damage this copy, so the packaged files stay intact for the next one. The variable is
    // set last, once the folder is complete.
    explicit ResourceCopy(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        // Recursive: the resources hold folders (the companion's sprite sheets).
        std::filesystem::copy(packagedResources(), folder_,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        ::setenv("KORVEL_RESOURCES_DIR", folder_.c_str(), 1);
    }
    // Clears the variable and does not restore an earlier value, so two copies must not overlap:
    // the first to go would take the lookup away from the other.
    ~ResourceCopy() { ::unsetenv("KORVEL_RESOURCES_DIR"); }
    std::filesystem::path operator/(const std::string& name) const { return folder_ / name; }

private:
    std::filesystem::path folder_;
};

class WorkspaceStartupTests : public ::testing::Test, public test::WorkspaceFixture {};

TEST_F(WorkspaceStartupTests, ConfigurationFailsClosed) {
    // `damage` gets a fresh copy in each row; a row without `error` must load.
    struct Row {
        const char* name;
        std::function<void(const ResourceCopy&)> damage;
        std::optional<std::string> error;
    };
    const std::string missing = "The build configuration is missing. KORVEL has failed closed.";
    const std::string invalid = "The build configuration is invalid. KORVEL has failed closed.";
    // Removing the catalogue or the profile gives the first message, while removing the approvals
    // gives the second. The intact row proves that copying alone does no harm. In the last row a
    // newline is appended, which leaves the JSON's meaning as it was, so the pin must cover the
    // file's exact content.
    const std::vector<Row> rows = {
        {"intact", [](const auto&) {}, std::nullopt},
        {"no catalogue", [](const auto& r) { std::filesystem::remove(r / "TessaryFeatureCatalogue.json"); }, missing},
        {"no profile", [](const auto& r) { std::filesystem::remove(r / "TessaryBuildProfile.json"); }, missing},
        {"no approvals", [](const auto& r) { std::filesystem::remove(r / "PublicModelApprovals.json"); }, invalid},
        {"catalogue with an extra key",
         [](const auto& r) {
             auto text = test::readFile(r / "TessaryFeatureCatalogue.json");
             // Inserted right after the first brace, so the text remains well-formed JSON and the
             // refusal is not a parse failure.
             text.insert(text.find('{') + 1, "\"extra\": 1, ");
             test::writeFile(r / "TessaryFeatureCatalogue.json", text);
         },
         invalid},
        {"models changed under their pin",
         [](const auto& r) { test::writeFile(r / "PublicCuratedModels.json", test::readFile(r / "PublicCuratedModels.json") + "\n"); },
         invalid},
    };
    for (const auto& row : rows) {
        // Declared before `resources`, so the variable is cleared before the folder it points to
        // is removed.
        test::TemporaryFolder copyFolder;
        ResourceCopy resources(copyFolder / "Resources");
        row.damage(resources);
        auto& model = make();
        onMain([&] {
            model.loadConfiguration();
            // Error, catalogue and profile go together: either both parts are present and there is
            // no error, or neither is kept.
            EXPECT_EQ(model.configurationError(), row.error) << row.name;
            EXPECT_EQ(model.featureCatalogue().has_value(), !row.error) << row.name;
            EXPECT_EQ(model.buildProfile().has_value(), !row.error) << row.name;
            // Failing closed in practice: with no configuration, a feature query answers no.
            if (row.error) {
                EXPECT_FALSE(model.featureEnabled(FeatureID::sessionCreate, {})) << row.name;
            }
        });
    }
}

TEST_F(WorkspaceStartupTests, StartUpLoadsAndNegotiatesEvenWithoutAConfiguration) {
    test::TemporaryFolder copyFolder;
    ResourceCopy resources(copyFolder / "Resources");
    std::filesystem::remove(resources / "TessaryFeatureCatalogue.json");
    auto c = collaborators();
    // Makes the constructor begin the start-up itself, so the test does not call load() and
    // instead pumps the executor until the store is loaded.
    c.startsUp = true;
    c.runtimeClient = WorkspaceModelDefaults::sharedRuntimeClient();
    auto& model = make(std::move(c));
    test::driveUntil(executor, [&] { return onMain([&] { return model.isSessionStoreLoaded(); }); });
    onMain([&] {
        EXPECT_TRUE(model.didLoadSessionStoreSuccessfully());
        // Both hold at once: the configuration error is reported, and the store has still been
        // loaded successfully.
        EXPECT_TRUE(model.configurationError().has_value());
    });
}

TEST_F(WorkspaceStartupTests, TheConstructorInstallsTheWorkerFactoryAndABudgetProviderThatOutlivesTheModel) {
    auto c = collaborators();
    // A null factory leaves the choice to the constructor; the cast below shows that it installed
    // one that makes SessionWorkerRuntimeClient objects.
    c.sessionRuntimeClientFactory = nullptr;
    c.machineMemoryBytes = 64ULL * 1073741824ULL;
    c.localMemoryBudgetGiBOverride = 8;
    c.sharedRuntimeClientOverride = std::make_shared<test::ScriptedRuntimeServing>();
    auto& m = make(std::move(c));
    const UUID sessionID = UUID::random();
    const auto worker = std::dynamic_pointer_cast<SessionWorkerRuntimeClient>(m.sessionRuntimeClientFactory()(sessionID));
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->sessionID(), sessionID);
    ASSERT_TRUE(localModels->budgetProvider);
    EXPECT_EQ(onMain([&] { return localModels->budgetProvider(); }), 8);
    // The provider is stored in `localModels`, which outlives the model, so it has to cope with
    // the model's end. It then answers 4, not the 8 set above.
    model.reset();
    EXPECT_EQ(localModels->budgetProvider(), 4);

    // A given runtime client means no Session workers.
    auto single = collaborators();
    single.runtimeClient = std::make_shared<test::ScriptedRuntimeServing>();
    EXPECT_FALSE(make(std::move(single)).hasSessionWorkers());
}

TEST_F(WorkspaceStartupTests, AnEmptyStoreLoadsEmpty) {
    auto& model = make();
    // An empty store counts as a successful load, not as a failure, so both flags end up true.
    run(model.load());
    onMain([&] {
        EXPECT_TRUE(model.sessions().empty());
        EXPECT_EQ(model.selectedSessionID(), std::nullopt);
        EXPECT_TRUE(model.didLoadSessionStoreSuccessfully());
        EXPECT_TRUE(model.isSessionStoreLoaded());
    });
    EXPECT_EQ(repository->calls(), (std::vector<std::string>{"sessions", "projects"})) << "no Notebook, no Folder query";
}

TEST_F(WorkspaceStartupTests, LoadReadsFoldersPerNotebookAndSelectsTheBestSession) {
    KORVELProject notebook{UUID::random(), "Work", Date{1}, Date{1}};
    repository->storedProjects = {notebook};
    repository->storedFolders = {KORVELNotebookFolder{UUID::random(), notebook.id, std::nullopt, "F", 0, Date{1}, Date{1}}};
    // The pinned Session is the older one, Date 0 against Date 1, so choosing by date alone would
    // select "Older" and fail the test.
    KORVELSession older = sampleSession("Older", Date{1});
    KORVELSession pinned = sampleSession("Pinned", Date{0});
    pinned.isPinned = true;
    repository->storedSessions = {older, pinned};
    auto& model = make();
    run(model.load());
    EXPECT_EQ(repository->calls(), (std::vector<std::string>{"sessions", "projects", "folders " + notebook.id.uuidString()}));
    onMain([&] {
        EXPECT_EQ(model.notebookFolders().size(), 1u);
        EXPECT_EQ(model.selectedSessionID(), pinned.id);
    });
}

TEST_F(WorkspaceStartupTests, InterruptedTurnsAreClosedAndSavedBeforeTheListsAppear) {
    // A real store file is used because the point is what reaches the disk, not what the model
    // holds in memory.
    const auto storeFile = folder / "Database" / "KORVEL.sqlite";
    KORVELSession session = sampleSession("Streaming", Date{10});
    session.turns.push_back(sampleTurn(KORVELTurnRole::user, Date{11}));
    KORVELTurn answer = sampleTurn(KORVELTurnRole::assistant, Date{12}, "partial");
    answer.state = KORVELTurnState::streaming;
    session.turns.push_back(answer);
    // Saved through a temporary repository that is gone before the model opens its own on the same
    // file.
    CoreDataSessionRepository(storeFile, false).save(session);

    auto c = collaborators();
    c.repository = std::make_shared<CoreDataSessionRepository>(storeFile, false);
    auto& model = make(std::move(c));
    run(model.load());
    // Read through a new repository, so the failed state must have been written during load().
    const auto stored = CoreDataSessionRepository(storeFile, false).sessions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].turns.back().state, KORVELTurnState::failed);
    EXPECT_EQ(stored[0].turns.back().errorMessage,
              "This response was interrupted before KORVEL shut down. The partial response was preserved.");
    onMain([&] { EXPECT_EQ(model.sessions().front().turns.back().text, "partial"); });
}

TEST_F(WorkspaceStartupTests, OldCompanionTitlesBecomeAutomaticTitles) {
    // The new title shows local time, so the zone is fixed first. adoptDefault takes ownership of
    // the zone object.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
    KORVELSession legacy = sampleSession("OSKA", Date::fromUnixTime(1700000000));
    // The title's time comes from this turn and not from the Session's date: 1700000100 is
    // 22:15:00 UTC, which is 23:15:00 in Berlin in November.
    legacy.turns.push_back(sampleTurn(KORVELTurnRole::user, Date::fromUnixTime(1700000100)));
    // Contains a companion's name and belongs to a companion Session, but does not have the
    // automatic form, so it must be left alone.
    KORVELSession handmade = sampleSession("My call with NYLA", Date{5});
    handmade.companionCharacter = KORVELCompanionCharacter::oska;
    repository->storedSessions = {legacy, handmade};
    auto& model = make();
    run(model.load());
    // Lets work that load() may have queued finish before the last repository call is checked.
    executor.runUntilIdle();
    onMain([&] {
        const auto retitled = *model.session(legacy.id);
        EXPECT_EQ(retitled.title, "NYLA \xC2\xB7 2023-11-14 23:15:00");
        // Renaming is not activity: a changed date would move the Session in lists ordered by it.
        EXPECT_EQ(retitled.updatedAt, legacy.updatedAt);
        EXPECT_EQ(model.session(handmade.id)->title, "My call with NYLA");
    });
    EXPECT_EQ(repository->calls().back(), "save session " + legacy.id.uuidString());
    // The default zone is shared by the whole process, so it is set to UTC for the tests that
    // follow.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
}

// A store whose recovery report the test decides.
class ReportingRepository final : public KORVELRecoverableDataRepository {
public:
    // Left empty, it makes recoveryReport throw, which covers the case where recovery itself
    // fails.
    std::optional<KORVELDataStoreRecoveryReport> report;
    // Throws on every call, so a load from this store has to end in recovery.
    std::vector<KORVELSession> sessions() override { throw CoreDataSessionRepositoryError::corruptSessionPayload(std::nullopt, "turnsData"); }
    void save(const KORVELSession&) override {}
    void deleteSession(const UUID&) override {}
    std::vector<KORVELProject> projects() override { return {}; }
    void save(const KORVELProject&) override {}
    void deleteProject(const UUID&) override {}
    std::vector<KORVELNotebookFolder> folders(const UUID&) override { return {}; }
    void save(const KORVELNotebookFolder&) override {}
    void deleteFolder(const UUID&) override {}
    KORVELDataStoreSnapshot dataSnapshot() override { return {}; }
    void applyDataSnapshot(const KORVELDataStoreSnapshot&, const KORVELDataRestoreScope&, const std::optional<KORVELDataStoreSnapshot>&) override {}
    KORVELDataStoreRecoveryReport recoveryReport() override {
        if (!report) throw std::runtime_error("report failed");
        return *report;
    }
    std::optional<std::filesystem::path> recoveryStoreURL() const override { return std::nullopt; }
};

TEST_F(WorkspaceStartupTests, RecoveryMessagesCountUnreadableRecordsOnlyWhenThereAreAny) {
    // Built from the same error that sessions() throws, so the reason is matched without repeating
    // its wording here.
    const std::string reason = CoreDataSessionRepositoryError::corruptSessionPayload(std::nullopt, "turnsData").description();
    KORVELSession readable = sampleSession("Readable", Date{1});
    struct Row {
        std::optional<std::int64_t> unreadable;  // none: the report fails
        std::string count;
    };
    // A count of 3 adds its sentence, with a trailing space that joins it to the next one. A count
    // of 0 and a failed report both leave the sentence out.
    for (const auto& row : std::vector<Row>{{3, "3 unreadable record(s) remain preserved in the original store. "}, {0, ""}, {std::nullopt, ""}}) {
        auto store = std::make_shared<ReportingRepository>();
        if (row.unreadable) store->report.emplace(KORVELDataStoreSnapshot{{readable}, {}, {}}, *row.unreadable, std::nullopt);
        auto c = collaborators();
        c.repository = store;
        auto& model = make(std::move(c));
        run(model.load());
        onMain([&] {
            EXPECT_EQ(model.sessionRecoveryMessage(), "Saved data is read-only. " + reason + " " + row.count +
                                                          "You can browse readable Sessions, export recovery data, or retry loading.");
            EXPECT_EQ(model.errorMessage(), reason);
            // The two flags part here: loading has finished, but not successfully.
            EXPECT_FALSE(model.didLoadSessionStoreSuccessfully());
            EXPECT_TRUE(model.isSessionStoreLoaded());
            // With a report the readable Session is listed, even when the unreadable count is 0.
            // When the report fails there is nothing to list.
            EXPECT_EQ(model.sessions().size(), row.unreadable ? 1u : 0u);
            // Keeps the promise of the read-only message: changes are refused while recovery is
            // active.
            EXPECT_FALSE(model.admitPersistenceMutation(std::nullopt));
        });
    }
}

TEST_F(WorkspaceStartupTests, AnUnreadableRowOpensRecoveryAndALaterLoadLeavesIt) {
    const auto storeFile = folder / "Database" / "KORVEL.sqlite";
    auto store = std::make_shared<CoreDataSessionRepository>(storeFile, false);
    KORVELSession readable = sampleSession("Readable", Date{1});
    store->save(readable);
    const UUID damaged = UUID::random();
    // Inserts the row directly, since save() takes a whole Session and would write readable turns.
    // Its date of 99 is newer than the readable Session's 1, yet the selection must fall on the
    // readable one.
    store->performWrite([&](SessionStoreTransaction& transaction) {
        transaction.insert("SessionRecord", {{"id", storedValue(damaged)}, {"createdAt", storedValue(Date{1})},
                                             {"updatedAt", storedValue(Date{99})}, {"turnsData", storedBytes("{}")}});
    });
    auto c = collaborators();
    c.repository = store;
    auto& model = make(std::move(c));
    run(model.load());
    onMain([&] {
        ASSERT_TRUE(model.sessionRecoveryMessage().has_value());
        EXPECT_NE(model.sessionRecoveryMessage()->find(" 1 unreadable record(s)"), std::string::npos);
        ASSERT_EQ(model.sessions().size(), 1u);
        EXPECT_EQ(model.selectedSessionID(), readable.id);
    });
    // With the damaged row gone, the same model loads again, so the recovery and error messages
    // must be actively cleared.
    store->performWrite([&](SessionStoreTransaction& transaction) { transaction.deleteRecords("SessionRecord", damaged); });
    run(model.load());
    onMain([&] {
        EXPECT_EQ(model.sessionRecoveryMessage(), std::nullopt);
        EXPECT_EQ(model.errorMessage(), std::nullopt);
        EXPECT_TRUE(model.didLoadSessionStoreSuccessfully());
        EXPECT_EQ(model.selectedSessionID(), readable.id);
    });
}

TEST(CompanionSessionTitleTests, AutomaticTitlesAreRecognised) {
    const Date activity = Date::fromUnixTime(1700000000);  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(CompanionSessionTitle::make(activity, KORVELCompanionCharacter::korvel, "UTC"), "KORVEL \xC2\xB7 2023-11-14 22:13:20");
    // The title carries no zone, so its offset from the activity decides. 07:13:20 on the next day
    // is +9 h and 10:13:20 is -12 h, both offsets that real zones use. Below, 22:20:20 is +7 min,
    // and 14:13:20 on the next day is +16 h, beyond the range of real zones.
    EXPECT_TRUE(CompanionSessionTitle::isAutomaticLocalTitle("KORVEL \xC2\xB7 2023-11-15 07:13:20", activity, "KORVEL"));
    EXPECT_TRUE(CompanionSessionTitle::isAutomaticLocalTitle("KORVEL \xC2\xB7 2023-11-14 10:13:20", activity, "KORVEL"));
    EXPECT_FALSE(CompanionSessionTitle::isAutomaticLocalTitle("KORVEL \xC2\xB7 2023-11-14 22:20:20", activity, "KORVEL"));
    EXPECT_FALSE(CompanionSessionTitle::isAutomaticLocalTitle("KORVEL \xC2\xB7 2023-11-15 14:13:20", activity, "KORVEL"));
    KORVELSession session = sampleSession("x", activity);
    // With a written offset the match is exact: 23:13:20 +01:00 is 22:13:20 UTC, the activity
    // itself, and one second more is refused.
    EXPECT_TRUE(CompanionSessionTitle::isLegacyAutomaticTitle("OSKA \xC2\xB7 2023-11-14 23:13:20 +01:00", session, "OSKA"));
    EXPECT_FALSE(CompanionSessionTitle::isLegacyAutomaticTitle("OSKA \xC2\xB7 2023-11-14 23:13:21 +01:00", session, "OSKA"));
    // Both names count as automatic for this character, which is why the "OSKA" title above could
    // be replaced by one that begins with "NYLA".
    EXPECT_EQ(CompanionSessionTitle::automaticNames(KORVELCompanionCharacter::oska), (std::vector<std::string>{"NYLA", "OSKA"}));
}

}  // namespace
}  // namespace korvel
