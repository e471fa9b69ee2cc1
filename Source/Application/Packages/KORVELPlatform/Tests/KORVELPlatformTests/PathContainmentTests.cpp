/*
 * Covers two layers: comparisons that work on the path text alone, and resolvedLocation, which
 * consults the disk. Callers combine them by resolving both paths first and comparing afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KORVELPlatform/PathContainment.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
namespace fs = std::filesystem;

TEST(PathContainment, LexicalTestsTellTheFolderItselfFromItsContentsAndItsNeighbours) {
    struct Sample {
        const char* path;
        const char* folder;
        bool inside;
        bool atOrInside;
    };
    // /data/models-old/a begins with the same characters as the folder, so a bare prefix test
    // would accept it; the match has to end at a separator. A trailing slash changes nothing on
    // either side.
    const Sample samples[] = {
        {"/data/models/a", "/data/models", true, true},
        {"/data/models/a", "/data/models/", true, true},
        {"/data/models", "/data/models", false, true},
        {"/data/models/", "/data/models", false, true},
        {"/data/models-old/a", "/data/models", false, false},
        {"/data/model", "/data/models", false, false},
        {"/data", "/data/models", false, false},
        {"/x", "/", true, true},
        {"/", "/", false, true},
    };
    for (const Sample& s : samples) {
        EXPECT_EQ(isStrictlyInside(s.path, s.folder), s.inside) << s.path << " in " << s.folder;
        EXPECT_EQ(isAtOrInside(s.path, s.folder), s.atOrInside) << s.path << " in " << s.folder;
    }
}

TEST(PathContainment, TheResolvedLocationFollowsLinksOfTheExistingPartAndKeepsTheRest) {
    const test::TemporaryFolder folder;
    // The temporary folder may itself lie behind a link, so the expected paths are built from its
    // resolved form.
    const fs::path real = resolvedLocation(folder.path());
    fs::create_directories(real / "library" / "model");
    fs::create_directory_symlink(real / "library" / "model", real / "link");

    // Only `link` exists and is replaced by its target; the two missing parts are appended
    // unchanged.
    EXPECT_EQ(resolvedLocation(real / "link" / "not-yet" / "made"), real / "library" / "model" / "not-yet" / "made");
    EXPECT_EQ(resolvedLocation(real / "library" / "." / "model" / ""), real / "library" / "model");
    EXPECT_TRUE(isStrictlyInside(resolvedLocation(real / "link" / "backup.zip"), resolvedLocation(real / "library")));
    EXPECT_TRUE(resolvedLocation("relative/part").is_absolute());
}
