/*
 * Checks that a path opened relative to a folder descriptor stays beneath that folder. openBeneath
 * returns a descriptor or a negative errno, so the refused cases can compare the exact reason.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "KORVELPlatform/OpenBeneath.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
namespace fs = std::filesystem;

TEST(OpenBeneath, OpensPlainPathsAndRefusesLinksAndEscapes) {
    const test::TemporaryFolder folder;
    const fs::path root = folder / "root";
    test::writeFile(root / "a" / "file.txt", "inside");
    test::writeFile(folder / "outside.txt", "outside");
    // Both links lead to places inside the root, so refusing them shows that links are rejected as
    // such, not for their target.
    fs::create_symlink(root / "a", root / "linkedFolder");
    fs::create_symlink(root / "a" / "file.txt", root / "a" / "linkedFile");
    const FileDescriptor rootFolder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFolder.valid());

    const FileDescriptor opened(openBeneath(rootFolder.get(), "a/file.txt", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.valid()) << -opened.get();
    std::string bytes;
    EXPECT_EQ(readSome(opened.get(), bytes), 6);
    EXPECT_EQ(bytes, "inside");

    struct Case {
        std::string path;
        int error;
    };
    // ELOOP marks a link on the way or at the end, EXDEV a path that leaves the folder. In
    // a/../../outside.txt the first .. returns to the root and the second leaves it.
    const std::vector<Case> refused = {
        {"linkedFolder/file.txt", ELOOP},
        {"a/linkedFile", ELOOP},
        {"../outside.txt", EXDEV},
        {"a/../../outside.txt", EXDEV},
        {(folder / "outside.txt").string(), EXDEV},
        {"a/missing.txt", ENOENT},
    };
    for (const auto& [path, error] : refused) {
        const int result = openBeneath(rootFolder.get(), path, O_RDONLY | O_CLOEXEC);
        // An unexpected success must not leak its descriptor while the loop goes on.
        if (result >= 0) ::close(result);
        EXPECT_EQ(result, -error) << path;
    }

    // Creating beneath the folder passes the mode on.
    const FileDescriptor created(openBeneath(rootFolder.get(), "a/new.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(created.valid()) << -created.get();
    EXPECT_EQ(fs::status(root / "a" / "new.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
