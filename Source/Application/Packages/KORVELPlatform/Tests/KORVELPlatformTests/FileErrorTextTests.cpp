/*
 * Provokes a failure in each of several file helpers and compares the whole message with the
 * expected sentence. One temporary folder supplies the causes: a plain file, a path that doesn't
 * exist and a folder with a file in it. A table pairs each failing call with its text, and a
 * single loop runs them, so a new case needs only another row. The wording of system errors is
 * part of the comparison.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Error.h"
#include "KORVELPlatform/FileManager.h"
#include "KORVELPlatform/NoReplaceMove.h"
#include "KORVELPlatform/VolumeCapacity.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;

// The file helpers' failures are what users read ("The file “x” couldn’t be <operation>: …"), so
// every operation must complete that sentence. The failures are made with ENOENT, ENOTDIR,
// EEXIST and EISDIR, which hold for root too.
TEST(FileErrorTexts, EachHelpersFailureReadsAsASentenceNamingItsFile) {
    test::TemporaryFolder folder;
    const std::filesystem::path file = folder / "plain.txt";
    writeFileAtomically(file, "x");
    // Only a path; nothing may create it, since several cases depend on its absence.
    const std::filesystem::path missing = folder / "Missing";
    std::filesystem::create_directories(folder / "Taken");
    // Serves as the taken name for the copy and the move. Its contents differ from plain.txt, so
    // an overwrite would be noticed at the end.
    writeFileAtomically(folder / "Taken" / "kept.txt", "kept");

    struct Case {
        const char* site;
        std::function<void()> failing;
        std::string text;
    };
    // The file named is the one the failed step concerns. A copy from a missing source names the
    // source, while a copy onto a taken name names the target. A save into a missing folder names
    // the file to be saved and not the folder.
    const Case cases[] = {
        {"a folder under a file", [&] { createFolders(file / "Sub"); },
         "The file \u201CSub\u201D couldn\u2019t be created: Not a directory."},
        {"a save into a missing folder", [&] { writeFileAtomically(missing / "state.json", "x"); },
         "The file \u201Cstate.json\u201D couldn\u2019t be saved: No such file or directory."},
        {"a read of a missing file", [&] { (void)readWholeFile(missing / "state.json"); },
         "The file \u201Cstate.json\u201D couldn\u2019t be opened: No such file or directory."},
        {"a read of a folder", [&] { (void)readWholeFile(folder / "Taken"); },
         "The file \u201CTaken\u201D couldn\u2019t be read: Is a directory."},
        {"a flush of a missing folder", [&] { syncFolder(missing); },
         "The file \u201CMissing\u201D couldn\u2019t be opened: No such file or directory."},
        {"a flush of a missing file", [&] { syncFile(missing / "data.bin"); },
         "The file \u201Cdata.bin\u201D couldn\u2019t be opened: No such file or directory."},
        {"a copy of a missing file", [&] { copyRegularFile(missing / "data.bin", folder / "copy.bin"); },
         "The file \u201Cdata.bin\u201D couldn\u2019t be opened: No such file or directory."},
        {"a copy onto a taken name", [&] { copyRegularFile(file, folder / "Taken" / "kept.txt"); },
         "The file \u201Ckept.txt\u201D couldn\u2019t be created: File exists."},
        {"a move onto a taken name", [&] { moveWithoutReplacing(file, folder / "Taken" / "kept.txt"); },
         "The file \u201Ckept.txt\u201D couldn\u2019t be moved: File exists."},
        {"a move of a missing item", [&] { FileManager::defaultManager().moveItem(missing, folder / "Moved"); },
         "The file \u201CMissing\u201D couldn\u2019t be moved: No such file or directory."},
        {"a folder made twice", [&] { FileManager::defaultManager().createDirectory(folder / "Taken", 0700); },
         "The file \u201CTaken\u201D couldn\u2019t be created: File exists."},
        {"the capacity of a missing volume path", [&] { (void)availableVolumeBytes(missing); },
         "The file \u201CMissing\u201D couldn\u2019t be read: No such file or directory."},
    };
    for (const Case& c : cases) {
        const auto error = test::thrownError<FileError>(c.failing);
        // Without a FileError there is no description to compare, so the test stops here. A wrong
        // text is only recorded, and the remaining cases still run.
        ASSERT_TRUE(error) << c.site;
        EXPECT_EQ(error->description(), c.text) << c.site;
    }
    // The refused copy and move must have left the existing file as it was.
    EXPECT_EQ(readWholeFile(folder / "Taken" / "kept.txt"), "kept");
}
