/*
 * Plants leftovers of killed backups, restores and model removals beside look-alikes and checks
 * which of them are deleted. The first tests feed names to the static matchers; the next drive a
 * KORVELPendingFolderRecord, a list file naming hidden folders in chosen destinations, through
 * record and sweep. The rest point KORVEL_STORAGE_ROOT at a root of their own, put folders on disk
 * and call load on a workspace model. Cleanup belongs to the first load of the process for a
 * storage root, so leftovers must exist before that call, and a folder made after it must survive
 * later loads.
 */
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
    // The same UUID in the other letter case. The matchers accept only the upper-case form that
    // uuidString returns, so this copy must be refused wherever it is used.
    std::string lower = id;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        bool matches;
    };
    // A match needs a known prefix, a hyphen and the UUID, with nothing after it. Near misses fail
    // on one part: letter case, a trailing x, no UUID, no hyphen before the UUID, or a prefix that
    // belongs to another kind of folder.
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
    // Model staging folders have a matcher of their own, and there the leading dot is required:
    // without it the name is refused here and by isWorkingFolderName above. The fixed batch
    // restore name carries no UUID, so it is not a staging folder either.
    EXPECT_TRUE(KORVELAbandonedWorkingFolders::isModelStagingFolderName(".KORVEL-Model-Backup-" + id));
    EXPECT_FALSE(KORVELAbandonedWorkingFolders::isModelStagingFolderName(".KORVEL-Model-Backup-" + lower));
    EXPECT_FALSE(KORVELAbandonedWorkingFolders::isModelStagingFolderName("KORVEL-Model-Backup-" + id));
    EXPECT_FALSE(KORVELAbandonedWorkingFolders::isModelStagingFolderName(".KORVEL-Model-Batch-Restore"));
}

TEST(KORVELAbandonedWorkingFoldersTests, ModelRootWorkingFoldersAreOnlyTheNamesTheEngineAndTheLibraryMake) {
    const std::string id = UUID::random().uuidString();
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        bool matches;
    };
    // A removal name is ".removal-", a model ID, a hyphen and a UUID. The ID may hold hyphens
    // itself: in ".removal-org-model-7b-" plus the UUID it is "org-model-7b", so the UUID has to
    // be taken from the end of the name. An empty ID, a missing ID and ".." are refused. The batch
    // restore name is fixed and matches only as a whole, so adding a UUID to it makes it a
    // stranger.
    const Case cases[] = {
        {".KORVEL-Model-Backup-" + id, true},
        {"KORVEL-Backup-Restore-" + id, true},
        {".KORVEL-Model-Batch-Restore", true},
        {".removal-m1-" + id, true},
        {".removal-org-model-7b-" + id, true},
        {"KORVEL-Backup-Restore-x", false},
        {"KORVEL-Backup-Restore-" + lower, false},
        {".KORVEL-Backup-Restore-" + id, false},
        {".KORVEL-Model-Batch-Restore-" + id, false},
        {"KORVEL-Model-Batch-Restore", false},
        {".removal--" + id, false},
        {".removal-" + id, false},
        {".removal-..-" + id, false},
        {".removal-m1-" + lower, false},
        {".removal-m1-" + id + "x", false},
        {".removal-m1", false},
        {"removal-m1-" + id, false},
        {"m1", false},
        {".download-queue.json", false},
    };
    for (const Case& c : cases) EXPECT_EQ(KORVELAbandonedWorkingFolders::isModelRootWorkingFolderName(c.name), c.matches) << c.name;
}

TEST(KORVELAbandonedWorkingFoldersTests, EachRecordOfHiddenFoldersAdmitsOnlyItsOwnName) {
    const std::string id = UUID::random().uuidString();
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const KORVELPendingFolderRecord sets = KORVELAbandonedWorkingFolders::backupSetRecord("/root");
    const KORVELPendingFolderRecord staging = KORVELAbandonedWorkingFolders::archiveStagingRecord("/root");
    // Each kind keeps its own list file. A sweep deletes its list when it is done, so a shared
    // file would lose the entries of the other kind.
    EXPECT_NE(sets.listFile(), staging.listFile());
    struct Case {
        std::string name;
        bool set;
        bool archive;
    };
    // ".KORVEL-Backup-" is also the start of ".KORVEL-Backup-Pending-", so a prefix test alone
    // would let the set record claim archive staging folders. What follows the shorter prefix
    // there is "Pending-" and a UUID, which is not a bare UUID, and the set record refuses it.
    const Case cases[] = {
        {".KORVEL-Backup-" + id, true, false},
        {".KORVEL-Backup-Pending-" + id, false, true},
        {"KORVEL-Backup-" + id, false, false},  // a published set
        {".KORVEL-Backup-" + lower, false, false},
        {".KORVEL-Backup-" + id + "x", false, false},
        {".KORVEL-Backup-", false, false},
        {".KORVEL-Backup-Pending-" + lower, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sets.matchesName(c.name), c.set) << c.name;
        EXPECT_EQ(staging.matchesName(c.name), c.archive) << c.name;
    }
}

class WorkspaceAbandonedBackupFoldersTests : public ::testing::Test, public test::WorkspaceFixture {};

TEST_F(WorkspaceAbandonedBackupFoldersTests, ASweepRemovesOnlyRecordedRealFoldersOfItsNameAndThenTheList) {
    const KORVELPendingFolderRecord record(folder / "Root" / "Pending.json", ".KORVEL-Backup-Pending");
    const fs::path destination = folder / "Destination";
    // newFolderPath only makes up a fresh name under the destination; it creates and lists
    // nothing. That lets the test put a folder, a link, a plain file or nothing at all under such
    // a name.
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
    // Being listed is not enough to be deleted. Of these five entries one is a real folder of the
    // record's name; the others are a link, a folder of another name, a plain file and a path
    // where nothing exists. The unrecorded folder has a fitting name but is left out on purpose.
    for (const fs::path& path : {recorded, link, otherName, file, gone}) record.record(path);
    ASSERT_TRUE(fs::exists(record.listFile()));

    // The result holds what was actually deleted, not what was listed: five entries go in and one
    // path comes back.
    EXPECT_EQ(record.sweep(), std::vector<fs::path>{recorded});
    EXPECT_FALSE(fs::exists(recorded));
    EXPECT_EQ(test::readFile(unrecorded / "Backup.zip"), "not this run's");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::readFile(folder / "elsewhere" / "keep.bin"), "keep");
    EXPECT_EQ(test::readFile(otherName / "old.zip"), "the user's");
    EXPECT_EQ(test::readFile(file), "a file of that name");
    // The list goes even though three of its entries are still on disk. Entries that were passed
    // over are forgotten rather than tried again, so a second sweep has nothing to do.
    EXPECT_FALSE(fs::exists(record.listFile()));
    EXPECT_TRUE(record.sweep().empty());
}

TEST_F(WorkspaceAbandonedBackupFoldersTests, ARecordedWorkingFolderIsListedWhileItLivesAndForgottenWithIt) {
    const KORVELPendingFolderRecord record(folder / "Root" / "Pending.json", ".KORVEL-Backup-Pending");
    fs::create_directories(folder / "Destination");
    fs::path kept;
    {
        // Each object creates its folder and lists it for as long as it lives. The destructors run
        // in reverse order, so second, left empty, goes while first is still listed, and first
        // goes with a file inside it. Both paths out of the scope must leave no folder and no
        // entry.
        const KORVELRecordedWorkingFolder first(record, folder / "Destination");
        const KORVELRecordedWorkingFolder second(record, folder / "Destination");
        EXPECT_TRUE(record.matchesName(first.path().filename().string()));
        // Masked to the permission bits, the mode must be exactly 0700: the folder holds copies of
        // user data, so group and others get nothing.
        EXPECT_EQ(fs::status(first.path()).permissions() & fs::perms::all, fs::perms::owner_all);
        kept = second.path();
        writeFile(first.path() / "Backup.zip", "partial");
        // Adding the second folder must keep the first entry, so both paths are looked for in one
        // reading of the list.
        const std::string listed = test::readFile(record.listFile());
        EXPECT_NE(listed.find(first.path().string()), std::string::npos);
        EXPECT_NE(listed.find(second.path().string()), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::is_empty(folder / "Destination"));
    EXPECT_FALSE(fs::exists(record.listFile()));
}

TEST_F(WorkspaceAbandonedBackupFoldersTests, AnUnreadableListNamesNothingAndTheNextRecordReplacesIt) {
    const KORVELPendingFolderRecord record = KORVELAbandonedWorkingFolders::backupSetRecord(folder / "Root");
    // JSON cut off in the middle, as an interrupted write could leave it. The sweep must take it
    // as an empty list and not fail or guess at folders.
    writeFile(record.listFile(), "{\"folders\":[");
    const fs::path hidden = record.newFolderPath(folder / "Chosen");
    writeFile(hidden / "KORVEL-System-Settings-Backup.zip", "archive");
    EXPECT_TRUE(record.sweep().empty());
    EXPECT_TRUE(fs::exists(hidden)) << "a list that cannot be read names nothing";

    // True means the path was added, which also replaces the broken list with a readable one.
    // False on the repeat means it was there already, so the sweep below returns the folder once.
    EXPECT_TRUE(record.record(hidden));
    EXPECT_FALSE(record.record(hidden)) << "listed once";
    EXPECT_EQ(fs::status(record.listFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(record.sweep(), std::vector<fs::path>{hidden});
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
    // symlink_status looks at the link itself, while a plain exists would follow it to the target,
    // which is still there. In the temporary root a matching link is removed; under the model
    // root, in the tests below, it is left in place.
    EXPECT_FALSE(fs::exists(fs::symlink_status(linked))) << "the link itself is removed";
    EXPECT_EQ(test::readFile(folder / "outside" / "target.txt"), "outside") << "what a link names is never followed";
    EXPECT_EQ(test::readFile(temporary / "keep.txt"), "mine");
    EXPECT_TRUE(fs::exists(temporary / "KORVEL-Backup-Restore-notes" / "n.txt"));
    EXPECT_TRUE(onMain([&] { return model.didLoadSessionStoreSuccessfully(); }));

    // Later loads of the process leave the folders of running operations alone.
    const fs::path later = temporary / ("KORVEL-Backup-Restore-" + UUID::random().uuidString());
    fs::create_directories(later);
    run(model.load());
    // A second workspace in the same process counts as a later load too, so the claim on the
    // storage root must outlive a single model object.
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
    // The staged weights are a second name for the installed file's data, not a copy. Deleting the
    // staging folder may only unlink that name; truncating or overwriting the file on the way
    // would destroy the installed model, which is why its bytes are read back below.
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

TEST_F(WorkspaceAbandonedBackupFoldersTests, TheFirstLoadRemovesKilledRestoreExtractionsAndRemovalsButNoLinkFileOrModel) {
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", (folder / "Root").c_str());
    const fs::path models = folder / "Models";
    localModels->modelRoot = models;
    writeFile(models / "m1" / "weights.bin", "installed weights");
    writeFile(models / "m1" / "KORVELInstallation.json", "{}");
    writeFile(models / "m2" / "weights.bin", "second model");
    writeFile(models / ".download-queue.json", "[]");
    const fs::path restore = models / ("KORVEL-Backup-Restore-" + UUID::random().uuidString());
    // This name has no UUID, so every batch restore uses the same path. The end of the test relies
    // on that when it creates the folder again.
    const fs::path batch = models / ".KORVEL-Model-Batch-Restore";
    const fs::path removal = models / (".removal-m1-" + UUID::random().uuidString());
    writeFile(restore / "KORVEL-Model-Backup" / "Model" / "weights.bin", "extracted");
    writeFile(batch / "m3" / "weights.bin", "extracted batch");
    writeFile(removal / "weights.bin", "a removed model's bytes");
    writeFile(removal / "nested" / "more.bin", "more");
    writeFile(models / "KORVEL-Backup-Restore-x", "a file of a near name");

    // A link named like a working folder, each to a folder outside the model root; the links are
    // left and what they name is never followed (the batch folder's name is taken above, so its
    // link has a test of its own).
    struct Linked {
        fs::path link;
        fs::path target;
    };
    std::vector<Linked> links;
    for (const std::string& name : {"KORVEL-Backup-Restore-" + UUID::random().uuidString(), ".removal-m2-" + UUID::random().uuidString()}) {
        const fs::path target = folder / "outside" / name;
        writeFile(target / "keep.bin", "outside " + name);
        links.push_back({models / name, target});
    }
    for (const Linked& linked : links) fs::create_directory_symlink(linked.target, linked.link);

    auto& model = make();
    run(model.load());
    EXPECT_FALSE(fs::exists(fs::symlink_status(restore)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(batch)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(removal)));
    EXPECT_EQ(test::readFile(models / "m1" / "weights.bin"), "installed weights");
    EXPECT_EQ(test::readFile(models / "m1" / "KORVELInstallation.json"), "{}");
    EXPECT_EQ(test::readFile(models / "m2" / "weights.bin"), "second model");
    EXPECT_EQ(test::readFile(models / ".download-queue.json"), "[]");
    EXPECT_EQ(test::readFile(models / "KORVEL-Backup-Restore-x"), "a file of a near name");
    for (const Linked& linked : links) {
        EXPECT_TRUE(fs::is_symlink(linked.link)) << linked.link;
        EXPECT_EQ(test::readFile(linked.target / "keep.bin"), "outside " + linked.target.filename().string());
    }

    // A second load of the process removes nothing: these belong to operations now running.
    const fs::path running = models / ("KORVEL-Backup-Restore-" + UUID::random().uuidString());
    writeFile(running / "weights.bin", "running");
    // The first load deleted this folder and now it is back under the same name. Its path cannot
    // tell a leftover from a running restore; only the fact that the process has already loaded
    // can.
    writeFile(batch / "m3" / "weights.bin", "running batch");
    const fs::path runningRemoval = models / (".removal-m2-" + UUID::random().uuidString());
    fs::create_directories(runningRemoval);
    run(model.load());
    EXPECT_TRUE(fs::exists(running / "weights.bin"));
    EXPECT_TRUE(fs::exists(batch / "m3" / "weights.bin"));
    EXPECT_TRUE(fs::exists(runningRemoval));
}

TEST_F(WorkspaceAbandonedBackupFoldersTests, ALinkNamedLikeTheBatchRestoreFolderIsLeftAlone) {
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", (folder / "Root").c_str());
    const fs::path models = folder / "Models";
    localModels->modelRoot = models;
    writeFile(folder / "outside" / "keep.bin", "outside");
    fs::create_directories(models);
    // The fixed name matches in full, so what protects this entry is that it is a link and not a
    // real folder.
    fs::create_directory_symlink(folder / "outside", models / ".KORVEL-Model-Batch-Restore");

    auto& model = make();
    run(model.load());
    EXPECT_TRUE(fs::is_symlink(models / ".KORVEL-Model-Batch-Restore"));
    EXPECT_EQ(test::readFile(folder / "outside" / "keep.bin"), "outside");
}

TEST_F(WorkspaceAbandonedBackupFoldersTests, TheFirstLoadRemovesTheRecordedHiddenFoldersOfKilledBackupSets) {
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", (folder / "Root").c_str());
    const KORVELPendingFolderRecord record = KORVELAbandonedWorkingFolders::backupSetRecord(folder / "Root");
    const fs::path chosen = folder / "Chosen";
    const fs::path left = record.newFolderPath(chosen);
    writeFile(left / "KORVEL-System-Settings-Backup.zip", "archive");
    // An archive's own staging folder inside the set is not listed anywhere. It goes because the
    // whole set folder is deleted with its contents.
    writeFile(left / (".KORVEL-Backup-Pending-" + UUID::random().uuidString()) / "part", "part");
    record.record(left);
    const fs::path unrecorded = record.newFolderPath(chosen);
    writeFile(unrecorded / "mine.txt", "mine");
    // Published under the visible name; its hidden name, still listed, is gone.
    const fs::path published = record.newFolderPath(chosen);
    // Dropping the first character, the dot, turns the hidden name into the visible one:
    // ".KORVEL-Backup-" plus a UUID becomes "KORVEL-Backup-" plus the same UUID.
    const fs::path visible = chosen / published.filename().string().substr(1);
    writeFile(visible / "manifest.json", "{}");
    record.record(published);

    auto& model = make();
    run(model.load());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(test::readFile(unrecorded / "mine.txt"), "mine");
    EXPECT_EQ(test::readFile(visible / "manifest.json"), "{}");
    EXPECT_FALSE(fs::exists(record.listFile()));

    // A set written later in the process is running, whatever a later load sees.
    const fs::path running = record.newFolderPath(chosen);
    // Listed before it is created: a process killed between the two steps leaves an entry without
    // a folder, which a sweep passes over, and not a hidden folder that no list names.
    record.record(running);
    fs::create_directories(running);
    run(model.load());
    EXPECT_TRUE(fs::exists(running));
}

}  // namespace
}  // namespace korvel
