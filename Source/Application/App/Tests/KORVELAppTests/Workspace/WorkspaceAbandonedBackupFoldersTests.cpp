#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Backup/KORVELAbandonedWorkingFolders.h"
#include "Backup/KORVELArchiveBackupService.h"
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
