#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Backup/KORVELAbandonedWorkingFolders.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELPendingFolderRecord.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

TEST(KORVELAbandonedWorkingFoldersTests, OnlyTheEnginesOwnPrefixesWithACanonicalUUIDMatch) {
    const std::string id = UUID::random().uuidString();
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        bool matches;
    };
    const Case cases[] = {
        {"KORVEL-Data-Backup-" + id, true},
        {"KORVEL-System-Settings-Backup-" + id, true},
        {"KORVEL-Backup-Restore-" + id, true},
        {"KORVEL-Backup-Restore-" + lower, false},
        {"KORVEL-Backup-Restore-" + id + "x", false},
        {"KORVEL-Backup-Restore-", false},
        {"KORVEL-Backup-Restore" + id, false},
        {".KORVEL-Backup-Pending-" + id, false},
        {"KORVEL-Model-Backup-" + id, false},
        {"keep.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(KORVELAbandonedWorkingFolders::isWorkingFolderName(c.name), c.matches) << c.name;
    EXPECT_TRUE(KORVELAbandonedWorkingFolders::isModelStagingFolderName(".KORVEL-Model-Backup-" + id));
    EXPECT_FALSE(KORVELAbandonedWorkingFolders::isModelStagingFolderName(".KORVEL-Model-Backup-" + lower));
    EXPECT_FALSE(KORVELAbandonedWorkingFolders::isModelStagingFolderName("KORVEL-Model-Backup-" + id));
    EXPECT_FALSE(KORVELAbandonedWorkingFolders::isModelStagingFolderName(".KORVEL-Model-Batch-Restore"));
}

class WorkspaceAbandonedBackupFoldersTests : public ::testing::Test, public test::WorkspaceFixture {};

TEST_F(WorkspaceAbandonedBackupFoldersTests, ASweepRemovesOnlyRecordedRealFoldersOfItsNameAndThenTheList) {
    const KORVELPendingFolderRecord record(folder / "Root" / "Pending.json", ".KORVEL-Backup-Pending");
    const fs::path destination = folder / "Destination";
    const fs::path recorded = record.newFolderPath(destination);
    writeFile(recorded / "Backup.zip", "a whole copy of the data");
    const fs::path unrecorded = record.newFolderPath(destination);
    writeFile(unrecorded / "Backup.zip", "not this run's");
    writeFile(folder / "elsewhere" / "keep.bin", "keep");
    const fs::path link = record.newFolderPath(destination);
    fs::create_directory_symlink(folder / "elsewhere", link);
    const fs::path otherName = destination / "Backups";
    writeFile(otherName / "old.zip", "the user's");
    const fs::path file = record.newFolderPath(destination);
    writeFile(file, "a file of that name");
    const fs::path gone = record.newFolderPath(destination);
    for (const fs::path& path : {recorded, link, otherName, file, gone}) record.record(path);
    ASSERT_TRUE(fs::exists(record.listFile()));

    EXPECT_EQ(record.sweep(), std::vector<fs::path>{recorded});
    EXPECT_FALSE(fs::exists(recorded));
    EXPECT_EQ(test::readFile(unrecorded / "Backup.zip"), "not this run's");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::readFile(folder / "elsewhere" / "keep.bin"), "keep");
    EXPECT_EQ(test::readFile(otherName / "old.zip"), "the user's");
    EXPECT_EQ(test::readFile(file), "a file of that name");
    EXPECT_FALSE(fs::exists(record.listFile()));
    EXPECT_TRUE(record.sweep().empty());
}

TEST_F(WorkspaceAbandonedBackupFoldersTests, ARecordedWorkingFolderIsListedWhileItLivesAndForgottenWithIt) {
    const KORVELPendingFolderRecord record(folder / "Root" / "Pending.json", ".KORVEL-Backup-Pending");
    fs::create_directories(folder / "Destination");
    fs::path kept;
    {
        const KORVELRecordedWorkingFolder first(record, folder / "Destination");
        const KORVELRecordedWorkingFolder second(record, folder / "Destination");
        EXPECT_TRUE(record.matchesName(first.path().filename().string()));
        EXPECT_EQ(fs::status(first.path()).permissions() & fs::perms::all, fs::perms::owner_all);
        kept = second.path();
        writeFile(first.path() / "Backup.zip", "partial");
        const std::string listed = test::readFile(record.listFile());
        EXPECT_NE(listed.find(first.path().string()), std::string::npos);
        EXPECT_NE(listed.find(second.path().string()), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::is_empty(folder / "Destination"));
    EXPECT_FALSE(fs::exists(record.listFile()));
}

TEST_F(WorkspaceAbandonedBackupFoldersTests, TheFirstLoadOfTheProcessRemovesOnlyLeftoverWorkingFolders) {
    // A storage root of this test's own, so no earlier load in this process has claimed it.
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", (folder / "Root").c_str());
    const fs::path temporary = KORVELArchiveBackupService::defaultTemporaryRoot();
    const fs::path restore = temporary / ("KORVEL-Backup-Restore-" + UUID::random().uuidString());
    const fs::path data = temporary / ("KORVEL-Data-Backup-" + UUID::random().uuidString());
    writeFile(restore / "KORVEL-Model-Backup" / "Model" / "weights.bin", "weights");
    writeFile(data / "KORVEL-Data-Backup" / "manifest.json", "{}");
    writeFile(temporary / "keep.txt", "mine");
    writeFile(temporary / "KORVEL-Backup-Restore-notes" / "n.txt", "not an engine folder");
    writeFile(folder / "outside" / "target.txt", "outside");
    const fs::path linked = temporary / ("KORVEL-System-Settings-Backup-" + UUID::random().uuidString());
    fs::create_directory_symlink(folder / "outside", linked);

    auto& model = make();
    run(model.load());
    EXPECT_FALSE(fs::exists(restore));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(fs::symlink_status(linked))) << "the link itself is removed";
    EXPECT_EQ(test::readFile(folder / "outside" / "target.txt"), "outside") << "what a link names is never followed";
    EXPECT_EQ(test::readFile(temporary / "keep.txt"), "mine");
    EXPECT_TRUE(fs::exists(temporary / "KORVEL-Backup-Restore-notes" / "n.txt"));
    EXPECT_TRUE(onMain([&] { return model.didLoadSessionStoreSuccessfully(); }));

    // Later loads of the process leave the folders of running operations alone.
    const fs::path later = temporary / ("KORVEL-Backup-Restore-" + UUID::random().uuidString());
    fs::create_directories(later);
    run(model.load());
    auto& another = make();
    run(another.load());
    EXPECT_TRUE(fs::exists(later));
}

TEST_F(WorkspaceAbandonedBackupFoldersTests, TheFirstLoadRemovesOnlyModelBackupStagingFoldersUnderTheModelRoot) {
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", (folder / "Root").c_str());
    const fs::path models = folder / "Models";
    localModels->modelRoot = models;
    writeFile(models / "m1" / "weights.bin", "installed weights");
    const fs::path staging = models / (".KORVEL-Model-Backup-" + UUID::random().uuidString());
    fs::create_directories(staging / "KORVEL-Model-Backup" / "Model");
    fs::create_hard_link(models / "m1" / "weights.bin", staging / "KORVEL-Model-Backup" / "Model" / "weights.bin");
    writeFile(staging / "KORVEL-Model-Backup" / "manifest.json", "{}");
    const fs::path file = models / (".KORVEL-Model-Backup-" + UUID::random().uuidString());
    writeFile(file, "a file of that name");
    writeFile(folder / "elsewhere" / "keep.bin", "keep");
    const fs::path linked = models / (".KORVEL-Model-Backup-" + UUID::random().uuidString());
    fs::create_directory_symlink(folder / "elsewhere", linked);
    fs::create_directories(models / ".KORVEL-Model-Backup-notes");

    auto& model = make();
    run(model.load());
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(test::readFile(models / "m1" / "weights.bin"), "installed weights");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(fs::symlink_status(linked)));
    EXPECT_EQ(test::readFile(folder / "elsewhere" / "keep.bin"), "keep");
    EXPECT_TRUE(fs::exists(models / ".KORVEL-Model-Backup-notes"));

    // Only the first load of the process cleans up: a later staging folder belongs to a backup
    // that is running.
    const fs::path later = models / (".KORVEL-Model-Backup-" + UUID::random().uuidString());
    fs::create_directories(later);
    run(model.load());
    EXPECT_TRUE(fs::exists(later));
}

}  // namespace
}  // namespace korvel
