/*
 * Checks how storage locations are worked out: a bundle identifier selects a directory name, and
 * that name is placed under a base folder given by the caller or found from the environment.
 * Without a given base, KORVEL_STORAGE_ROOT comes first, then an absolute XDG_DATA_HOME, then
 * .local/share under HOME. The environment and the main bundle identifier belong to the whole
 * process, so the last test limits its changes to scopes and resets the identifier before going
 * on.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;

namespace {

using test::ScopedEnvironment;

std::string base(std::string_view suffix) { return std::string(KORVELStoragePaths::baseBundleIdentifier) + std::string(suffix); }

}  // namespace

TEST(KORVELStoragePaths, DirectoryNamePerBundleIdentifier) {
    // An absent identifier and an empty one are separate inputs here; both fall back to the plain
    // name, as does anything that is not an exact match.
    struct Case { std::optional<std::string> identifier; std::string_view expected; };
    const Case cases[] = {
        {std::nullopt, "KORVELTessary"},
        {base(""), "KORVELTessary"},
        {base(".viverodoro"), "KORVELTessary"},
        {base(".personaltesthost"), "KORVELTessaryPersonalTestHost"},
        {base(".personaltesthost.viverodoro"), "KORVELTessaryPersonalTestHost"},
        {base(".legacytesthost"), "KORVELTessaryLegacyTestHost"},
        {base(".legacytesthost.viverodoro"), "KORVELTessaryLegacyTestHost"},
        {base(".destructivetesthost"), "KORVELTessaryDestructiveTestHost"},
        {base(".destructivetest.viverodoro"), "KORVELTessaryDestructiveTestHost"},
        // The destructive service matches only without "host".
        {base(".destructivetesthost.viverodoro"), "KORVELTessary"},
        {base(".destructivetest"), "KORVELTessary"},
        // Exact, case-sensitive, whole-identifier comparisons.
        {base(".PersonalTestHost"), "KORVELTessary"},
        {base(".LEGACYTESTHOST.viverodoro"), "KORVELTessary"},
        {"APP.KORVEL.TESSARY.destructivetesthost", "KORVELTessary"},
        {base(".personaltesthost "), "KORVELTessary"},
        {"x" + base(".legacytesthost"), "KORVELTessary"},
        {base(".unknowntesthost"), "KORVELTessary"},
        {"", "KORVELTessary"},
    };
    for (const auto& c : cases) {
        // The view points into the string held by the cases array, which outlives the call.
        const auto identifier = c.identifier ? std::optional<std::string_view>(*c.identifier) : std::nullopt;
        EXPECT_EQ(KORVELStoragePaths::directoryName(identifier), c.expected) << c.identifier.value_or("(absent)");
    }
}

TEST(KORVELStoragePaths, PathsUnderAGivenBaseAreComputedWithoutTouchingTheDisk) {
    korvel::test::TemporaryFolder folder;
    // This folder is never created, so the check at the end would notice if computing a path made
    // one.
    const std::filesystem::path x = folder.path() / "x";
    // Compared as strings so that the closing slash counts: folders end in one, the database file
    // does not.
    EXPECT_EQ(KORVELStoragePaths::root(std::filesystem::path("/tmp/x")).string(), "/tmp/x/KORVELTessary/");
    EXPECT_EQ(KORVELStoragePaths::root(x).string(), x.string() + "/KORVELTessary/");
    EXPECT_EQ(KORVELStoragePaths::databaseURL(x).string(), x.string() + "/KORVELTessary/Database/KORVEL.sqlite");
    EXPECT_EQ(KORVELStoragePaths::modelsRoot(x).string(), x.string() + "/KORVELTessary/Models/");
    EXPECT_EQ(KORVELStoragePaths::announcementsRoot(x).string(), x.string() + "/KORVELTessary/Announcements/");
    // A base is used as given, not resolved.
    EXPECT_EQ(KORVELStoragePaths::root(std::filesystem::path("rel/../y")).string(), "rel/../y/KORVELTessary/");
    EXPECT_FALSE(std::filesystem::exists(x));
}

TEST(KORVELStoragePaths, DefaultRootFollowsOverrideThenDataHomeAndTheRunningFlavour) {
    korvel::test::TemporaryFolder folder;
    const std::string override = (folder.path() / "override").string();
    const std::string dataHome = (folder.path() / "data").string();
    const std::string home = (folder.path() / "home").string();
    {
        ScopedEnvironment storage("KORVEL_STORAGE_ROOT", override.c_str());
        // The override is the root itself: no directory name is added below it, unlike the data
        // home and HOME cases.
        EXPECT_EQ(KORVELStoragePaths::root().string(), override + "/");
        EXPECT_EQ(KORVELStoragePaths::databaseURL().string(), override + "/Database/KORVEL.sqlite");
    }
    // Has to stay unset for the rest of the test, since a value here would win over both variables
    // tried below.
    ScopedEnvironment storage("KORVEL_STORAGE_ROOT", nullptr);
    ScopedEnvironment homeVariable("HOME", home.c_str());
    {
        // HOME is set at the same time, so this also shows that the data home is preferred to it.
        ScopedEnvironment data("XDG_DATA_HOME", dataHome.c_str());
        EXPECT_EQ(KORVELStoragePaths::root().string(), dataHome + "/KORVELTessary/");
        KORVELStoragePaths::setMainBundleIdentifier(base(".legacytesthost.viverodoro"));
        EXPECT_EQ(KORVELStoragePaths::root().string(), dataHome + "/KORVELTessaryLegacyTestHost/");
        EXPECT_EQ(KORVELStoragePaths::directoryName(), "KORVELTessaryLegacyTestHost");
        // Without this reset the loop below would get KORVELTessaryLegacyTestHost instead of the
        // plain name.
        KORVELStoragePaths::setMainBundleIdentifier(std::nullopt);
    }
    // A relative XDG_DATA_HOME is invalid and ignored.
    for (const char* value : {static_cast<const char*>(nullptr), "relative/data", ""}) {
        ScopedEnvironment data("XDG_DATA_HOME", value);
        // Unset, relative and empty values all lead to the same place under HOME.
        EXPECT_EQ(KORVELStoragePaths::root().string(), home + "/.local/share/KORVELTessary/") << (value ? value : "(unset)");
    }
    // Asking for the default root many times has not created either base folder.
    EXPECT_FALSE(std::filesystem::exists(dataHome));
    EXPECT_FALSE(std::filesystem::exists(home));
}
