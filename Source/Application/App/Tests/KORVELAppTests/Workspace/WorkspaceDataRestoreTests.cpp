#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/MaintenanceFixture.h"
#include "Support/MaintenanceRecords.h"

namespace korvel {
namespace {

using test::describe;
using test::sampleFolder;
using test::sampleNotebook;
using test::sampleSession;
using test::writeFakeDataBackup;
namespace fs = std::filesystem;

const std::string rollbackIncompleteText =
    "KORVEL could not finish restoring the previous saved data. Editing remains disabled; the restore journal and original files "
    "have been preserved.";

class WorkspaceDataRestoreTests : public ::testing::Test, public test::MaintenanceFixture {
protected:
    fs::path storeURL() const { return storageRoot / "Database" / "KORVEL.sqlite"; }

    // Opens the store with the records of `before`, then a model that loaded it.
    WorkspaceModel& makeOverStore(const KORVELDataStoreSnapshot& before) {
        store = std::make_shared<CoreDataSessionRepository>(storeURL(), false);
        for (const auto& notebook : before.projects) store->save(notebook);
        for (const auto& folder : before.folders) store->save(folder);
        for (const auto& session : before.sessions) store->save(session);
        auto c = maintenanceCollaborators();
        c.repository = store;
        auto& model = make(std::move(c));
        run(model.load());
        return model;
    }
    KORVELDataStoreSnapshot stored() { return CoreDataSessionRepository(storeURL(), false).dataSnapshot(); }
    bool noTransactionLeft() const {
        const fs::path folder = storageRoot / "RestoreTransactions";
        return !fs::exists(folder) || fs::is_empty(folder);
    }

    std::shared_ptr<CoreDataSessionRepository> store;
    KORVELProject kept = sampleNotebook("Kept");
    KORVELProject replaced = sampleNotebook("Before");
    KORVELSession outside = sampleSession("Outside", Date{20});
    KORVELSession added = sampleSession("Added", Date{30});
};

TEST_F(WorkspaceDataRestoreTests, ExchangesTheBackupsRecordsAndFilesAndLeavesEverythingElse) {
    auto& model = makeOverStore({{outside}, {kept, replaced}, {}});
    test::writeFile(storageRoot / "Attachments" / "old.txt", "old");
    KORVELProject renamed = replaced;
    renamed.name = "After";
    writeFakeDataBackup(backups / "data.zip", {{added}, {renamed}, {}}, {{"Attachments/old.txt", "new"}, {"Attachments/added.txt", "added"}});

    run(model.restoreDataBackup(backups / "data.zip", recorder()));
    EXPECT_TRUE(stored().hasSameRecords({{outside, added}, {kept, renamed}, {}}));
    EXPECT_EQ(test::readFile(storageRoot / "Attachments" / "old.txt"), "new");
    EXPECT_EQ(test::readFile(storageRoot / "Attachments" / "added.txt"), "added");
    EXPECT_TRUE(noTransactionLeft());
    EXPECT_TRUE(engine->leftoverExtractions().empty());
    EXPECT_EQ(onMain([&] { return model.projects().size(); }), 2u);
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));
}

TEST_F(WorkspaceDataRestoreTests, ABackupWithoutFilesStillExchangesRecords) {
    auto& model = makeOverStore({{outside}, {replaced}, {}});
    writeFakeDataBackup(backups / "data.zip", {{added}, {}, {}}, {});
    run(model.restoreDataBackup(backups / "data.zip", recorder()));
    EXPECT_TRUE(stored().hasSameRecords({{outside, added}, {replaced}, {}}));
    for (const auto& report : reports) EXPECT_NE(report.unit, KORVELMaintenanceProgressUnit::files) << report.phase;
}

TEST_F(WorkspaceDataRestoreTests, CancellingDuringValidationChangesNothing) {
    auto& model = makeOverStore({{outside}, {replaced}, {}});
    writeFakeDataBackup(backups / "data.zip", {{added}, {}, {}}, {{"Attachments/a.txt", "a"}});
    std::stop_source caller;
    engine->hook = [&](const std::string& point) {
        if (point == "validateDataBackup") caller.request_stop();
    };
    auto outcome = start(executor, model.restoreDataBackup(backups / "data.zip", recorder()), caller.get_token());
    EXPECT_THROW(test::driveUntilDecided(executor, outcome), CancellationError);
    EXPECT_TRUE(stored().hasSameRecords({{outside}, {replaced}, {}}));
    EXPECT_FALSE(fs::exists(storageRoot / "Attachments" / "a.txt"));
    EXPECT_TRUE(noTransactionLeft());
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));
}

TEST_F(WorkspaceDataRestoreTests, CancellingDuringInstallationRollsBackAndReloads) {
    auto& model = makeOverStore({{outside}, {replaced}, {}});
    test::writeFile(storageRoot / "Attachments" / "a.txt", "original a");
    writeFakeDataBackup(backups / "data.zip", {{added}, {}, {}}, {{"Attachments/a.txt", "new a"}, {"Attachments/b.txt", "new b"}});
    std::stop_source caller;
    restore->hook = [&](const std::string& point) {
        if (point == "installing Attachments/a.txt") caller.request_stop();
    };
    auto outcome = start(executor, model.restoreDataBackup(backups / "data.zip", recorder()), caller.get_token());
    EXPECT_THROW(test::driveUntilDecided(executor, outcome), CancellationError);
    EXPECT_TRUE(stored().hasSameRecords({{outside}, {replaced}, {}}));
    EXPECT_EQ(test::readFile(storageRoot / "Attachments" / "a.txt"), "original a");
    EXPECT_FALSE(fs::exists(storageRoot / "Attachments" / "b.txt"));
    EXPECT_TRUE(noTransactionLeft());
    EXPECT_TRUE(onMain([&] { return model.didLoadSessionStoreSuccessfully(); }));
    EXPECT_EQ(onMain([&] { return model.sessions().size(); }), 1u);
}

TEST_F(WorkspaceDataRestoreTests, RecordsChangedBeforeTheExchangeLeaveRecoveryModeAndTheJournal) {
    auto& model = makeOverStore({{outside}, {replaced}, {}});
    KORVELProject renamed = replaced;
    renamed.name = "From backup";
    writeFakeDataBackup(backups / "data.zip", {{}, {renamed}, {}}, {});
    restore->hook = [&](const std::string& point) {
        if (point != "installed") return;
        KORVELProject elsewhere = replaced;
        elsewhere.name = "Edited by another copy";
        CoreDataSessionRepository(storeURL(), false).save(elsewhere);
    };
    EXPECT_EQ(describe(failureOf(model.restoreDataBackup(backups / "data.zip", recorder()))), rollbackIncompleteText);
    EXPECT_FALSE(onMain([&] { return model.didLoadSessionStoreSuccessfully(); }));
    EXPECT_TRUE(onMain([&] { return model.sessionRecoveryMessage().has_value(); }));
    EXPECT_FALSE(noTransactionLeft());
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));
}

TEST_F(WorkspaceDataRestoreTests, AStoreWithoutAFileIsRefusedBeforeAnythingChanges) {
    auto memory = std::make_shared<CoreDataSessionRepository>(std::nullopt, true);
    auto c = maintenanceCollaborators();
    c.repository = memory;
    auto& model = make(std::move(c));
    run(model.load());
    writeFakeDataBackup(backups / "data.zip", {{added}, {}, {}}, {});
    EXPECT_EQ(describe(failureOf(model.restoreDataBackup(backups / "data.zip", recorder()))),
              "The required KORVEL persistence repository is unavailable. Nothing was deleted.");
    EXPECT_TRUE(memory->dataSnapshot().sessions.empty());
    EXPECT_TRUE(engine->leftoverExtractions().empty());
}

TEST_F(WorkspaceDataRestoreTests, AReloadFailingAfterTheCommitReportsTheReloadsReason) {
    store = std::make_shared<CoreDataSessionRepository>(storeURL(), false);
    store->save(outside);
    auto c = maintenanceCollaborators();
    c.repository = store;
    // Every reload's start-up recovery fails, so the reload after the commit enters recovery mode.
    restore->hook = [](const std::string& point) {
        if (point == "pending") throw MessageError("The saved data volume is no longer mounted.");
    };
    auto& model = makeLoadedWith(std::move(c));
    writeFakeDataBackup(backups / "data.zip", {{added}, {}, {}}, {});
    EXPECT_EQ(describe(failureOf(model.restoreDataBackup(backups / "data.zip", recorder()))), "The saved data volume is no longer mounted.");
    EXPECT_TRUE(stored().hasSameRecords({{outside, added}, {}, {}}));
    EXPECT_TRUE(noTransactionLeft());
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));
}

}  // namespace
}  // namespace korvel
