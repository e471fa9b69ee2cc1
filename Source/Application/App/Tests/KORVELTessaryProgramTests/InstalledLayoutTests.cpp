/*
 * Installs the build tree into a temporary prefix with CMake's install command and checks the
 * result: programs and resources below lib, a link in bin, and the desktop entry and icons below
 * share. The install step does not compile anything, so KORVEL_BUILD_DIR has to be built before
 * the test runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "KORVELBuildPaths.h"
#include "KORVELTestSupport/Command.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel::test;

namespace {
// Directories usually carry the execute bit too, hence the check for a regular file. access()
// answers for the user running the test.
bool isExecutableFile(const std::filesystem::path& path) {
    return std::filesystem::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

TEST(InstalledLayout, InstallGivesProgramsResourcesLinkDesktopEntryAndIcons) {
    TemporaryFolder prefix;
    runCommand(std::string(KORVEL_CMAKE_COMMAND) + " --install " + shellQuoted(KORVEL_BUILD_DIR) + " --prefix " +
                   shellQuoted(prefix.path()) + " >/dev/null",
               "");
    const auto programs = prefix / "lib" / "KORVELTessary";
    EXPECT_TRUE(isExecutableFile(programs / "KORVELTessary"));
    EXPECT_TRUE(isExecutableFile(programs / "KORVELTessaryVIVErodoro"));
    EXPECT_TRUE(isExecutableFile(programs / "KORVELTessaryAttachmentProbe"));
    for (const char* resource : {"PublicCuratedModels.json", "TessaryFeatureCatalogue.json", "PublicModelApprovals.json",
                                 "TessaryBuildProfile.json", "KORVEL_End_User_Licence_Agreement.pdf", "KORVEL_Privacy_Notice.pdf",
                                 "KORVEL_Third_Party_Notices_1.0.txt"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(programs / "Resources" / resource)) << resource;
    }

    const auto link = prefix / "bin" / "KORVELTessary";
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    // The target is relative to bin, so the link keeps working when the whole prefix is moved.
    EXPECT_EQ(std::filesystem::read_symlink(link), std::filesystem::path("../lib/KORVELTessary/KORVELTessary"));
    EXPECT_TRUE(std::filesystem::equivalent(link, programs / "KORVELTessary"));

    const auto desktopEntry = prefix / "share" / "applications" / "app.korvel.Tessary.desktop";
    ASSERT_TRUE(std::filesystem::is_regular_file(desktopEntry));
    const std::string entry = readFile(desktopEntry);
    // The newlines on both sides force a match of the whole line: "Exec=KORVELTessary --x" would
    // not pass. The bare name is looked up in PATH, where the link in bin supplies it.
    EXPECT_NE(entry.find("\nExec=KORVELTessary\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=app.korvel.Tessary\n"), std::string::npos);
    if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        // Error output is merged in, so a warning on either stream fails the comparison with the
        // empty string.
        EXPECT_EQ(runCommand("/usr/bin/desktop-file-validate " + shellQuoted(desktopEntry) + " 2>&1", ""), "");
    } else {
        ADD_FAILURE() << "desktop-file-validate is missing (desktop-file-utils)";
    }

    const auto icons = prefix / "share" / "icons" / "hicolor";
    EXPECT_TRUE(std::filesystem::is_regular_file(icons / "scalable" / "apps" / "app.korvel.Tessary.svg"));
    for (const char* size : {"48", "128", "256"}) {
        const auto png = icons / (std::string(size) + "x" + size) / "apps" / "app.korvel.Tessary.png";
        ASSERT_TRUE(std::filesystem::is_regular_file(png)) << png;
        // The PNG header's width and height, big-endian, at bytes 16 and 20.
        const std::string bytes = readFile(png);
        // The reads below reach byte 23, so a shorter file must stop here.
        ASSERT_GT(bytes.size(), 24u);
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        // Each byte goes through unsigned char, or 0x80 (the 128 icon) would turn negative where
        // char is signed. For 256 the bytes 0, 0, 1, 0 give 1 << 8.
        auto number = [&](std::size_t at) {
            return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
                   (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
        };
        EXPECT_EQ(number(16), static_cast<unsigned>(std::stoi(size)));
        EXPECT_EQ(number(20), static_cast<unsigned>(std::stoi(size)));
    }
}
