/*
 * Checks a small list on disk of hidden backup folders, from which leftovers can be deleted later.
 * A path is recorded before its folder exists, and the record takes only absolute paths whose name
 * passes the predicate it was built with. Clean-up deletes recorded real folders and empties the
 * list; the tests set look-alikes beside a true leftover to show that they survive.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Backup/KORVELWorkingFolderRecord.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

TEST(KORVELWorkingFolderRecordTests, OnlyAHiddenSetFolderWithACanonicalUUIDIsASetsWorkingFolder) {
    const std::string id = UUID::random().uuidString();
    std::string lower = id;
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(KORVELWorkingFolderRecord::isBackupSetFolderName(".KORVEL-Backup-" + id));
    // Each name misses by one thing: no leading dot, a lower-case UUID, an extra word, a trailing
    // character, or no UUID.
    for (const std::string& name : {"KORVEL-Backup-" + id, ".KORVEL-Backup-" + lower, ".KORVEL-Backup-Pending-" + id,
                                    ".KORVEL-Backup-" + id + "x", std::string(".KORVEL-Backup-")}) {
        EXPECT_FALSE(KORVELWorkingFolderRecord::isBackupSetFolderName(name)) << name;
    }
}

TEST(KORVELWorkingFolderRecordTests, RemovesOnlyRecordedRealFoldersAndForgetsWhatIsGone) {
    test::TemporaryFolder folder;
    const KORVELWorkingFolderRecord record(folder / "Root" / ".record.json", &KORVELWorkingFolderRecord::isBackupSetFolderName);
    const fs::path chosen = folder / "Chosen";
    const auto hidden = [&] { return chosen / (".KORVEL-Backup-" + UUID::random().uuidString()); };
    const fs::path left = hidden();
    const fs::path published = hidden();
    const fs::path linked = hidden();
    const fs::path file = hidden();
    const fs::path unrecorded = hidden();
    // Nothing exists on disk yet, and `published` never gets a folder, so recording cannot depend
    // on the folder being there.
    for (const fs::path& path : {left, published, linked, file}) EXPECT_TRUE(record.add(path));
    EXPECT_FALSE(record.add(left)) << "listed once";
    EXPECT_EQ(record.folders(), (std::vector<fs::path>{left, published, linked, file}));
    // The visible name fails the predicate. The path after it has a good name but is relative, and
    // is refused for that.
    EXPECT_THROW(record.add(chosen / ("KORVEL-Backup-" + UUID::random().uuidString())), std::invalid_argument);
    EXPECT_THROW(record.add(fs::path("Chosen") / left.filename()), std::invalid_argument);

    test::writeFile(left / "KORVEL-System-Settings-Backup.zip", "archive");
    test::writeFile(left / (".KORVEL-Backup-Pending-" + UUID::random().uuidString()) / "part", "part");
    // A set that was published: the hidden name is gone, the visible one is never touched.
    test::writeFile(chosen / ("KORVEL-Backup-" + published.filename().string().substr(15)) / "manifest.json", "{}");
    test::writeFile(folder / "Outside" / "keep.txt", "outside");
    // Following this link during clean-up would delete files outside the chosen folder.
    fs::create_directory_symlink(folder / "Outside", linked);
    test::writeFile(file, "a file of that name");
    test::writeFile(unrecorded / "mine.txt", "mine");

    EXPECT_EQ(record.removeRecorded(), std::vector<fs::path>{left});
    EXPECT_FALSE(fs::exists(left));
    // The 15 characters cut off are the prefix `.KORVEL-Backup-`, which leaves the UUID.
    EXPECT_TRUE(fs::exists(chosen / ("KORVEL-Backup-" + published.filename().string().substr(15)) / "manifest.json"));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(test::readFile(folder / "Outside" / "keep.txt"), "outside");
    EXPECT_EQ(test::readFile(file), "a file of that name");
    EXPECT_EQ(test::readFile(unrecorded / "mine.txt"), "mine");
    // Entries that were skipped, such as the link and the plain file, leave the list too.
    EXPECT_TRUE(record.folders().empty());

    // A folder dropped after its operation ended is not looked for again.
    const fs::path finished = hidden();
    EXPECT_TRUE(record.add(finished));
    fs::create_directories(finished);
    // Dropping forgets the path and leaves the folder alone.
    record.drop(finished);
    EXPECT_TRUE(record.folders().empty());
    EXPECT_TRUE(record.removeRecorded().empty());
    EXPECT_TRUE(fs::exists(finished));
}

TEST(KORVELWorkingFolderRecordTests, AnUnreadableListIsEmptyAndIsReplacedByTheNextAddition) {
    test::TemporaryFolder folder;
    const KORVELWorkingFolderRecord record(folder / ".record.json", &KORVELWorkingFolderRecord::isBackupSetFolderName);
    // The JSON breaks off inside the array, so it cannot be parsed.
    test::writeFile(record.file(), "{\"schemaVersion\":1,\"folders\":[");
    EXPECT_TRUE(record.folders().empty());
    EXPECT_TRUE(record.removeRecorded().empty());
    const fs::path hidden = folder / (".KORVEL-Backup-" + UUID::random().uuidString());
    EXPECT_TRUE(record.add(hidden));
    EXPECT_EQ(record.folders(), std::vector<fs::path>{hidden});
    // The new list is readable and writable by its owner alone, mode 0600.
    EXPECT_EQ(fs::status(record.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace korvel
