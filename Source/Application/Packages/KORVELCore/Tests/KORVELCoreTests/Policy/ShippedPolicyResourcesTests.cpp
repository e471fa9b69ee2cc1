#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "KORVELBuildPaths.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"
#include "KORVELCore/Catalogue/RuntimeModelRegistry.h"
#include "KORVELCore/Policy/PublicModelApprovals.h"
#include "KORVELCore/Policy/ShippedPolicy.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;

namespace {

// Points the resource lookup at `folder` while it lives.
class ResourceFolderOverride {
public:
    explicit ResourceFolderOverride(const std::filesystem::path& folder) {
        ::setenv(std::string(ApplicationResources::environmentOverride).c_str(), folder.c_str(), 1);
    }
    ~ResourceFolderOverride() { ::unsetenv(std::string(ApplicationResources::environmentOverride).c_str()); }
};

const std::filesystem::path installedResources = KORVEL_INSTALLED_RESOURCES_DIR;

}  // namespace

// The copy the build placed beside the runtime program, with the digests the build pinned.
TEST(ShippedPolicy, InstalledResourcesLoadAndEnableLocal) {
    const ResourceFolderOverride override(installedResources);
    const auto load = ShippedPolicyLoad::fromResources();
    ASSERT_TRUE(load.policy) << load.failure;
    EXPECT_TRUE(load.failure.empty());
    EXPECT_TRUE(load.localOperationsEnabled());
    EXPECT_EQ(load.policy->profile.profile, TessaryDevelopmentBuildProfile::profileIdentifier);
    EXPECT_FALSE(load.policy->profile.distributionAuthorized);
    EXPECT_NO_THROW(RuntimeModelRegistry{load.policy->curatedCatalogue});
}

TEST(ShippedPolicy, ShippedCatalogueNamesEveryModelOnce) {
    const ResourceFolderOverride override(installedResources);
    const auto load = ShippedPolicyLoad::fromResources();
    ASSERT_TRUE(load.policy) << load.failure;
    std::set<std::string> ids;
    for (const auto& model : load.policy->curatedCatalogue.models) {
        ids.insert(model.id);
        EXPECT_EQ(model.eligibility, CuratedModel::Eligibility::installableCandidate) << model.id;
        EXPECT_TRUE(model.runtimeProfile && model.memoryRecommendation) << model.id;
    }
    const std::set<std::string> expected = {"CM-GEMMA4-12B-IT-4B",  "CM-GEMMA4-26B-A4B-IT-4B", "CM-GEMMA4-31B-IT-4B",
                                            "CM-L32-1B-4B",         "CM-L32-3B-4B",            "CM-L33-70B-4B",
                                            "CM-NEMOTRON35-30B-A3B-4B", "CM-QWEN38-BRIGHT-ARC-4B"};
    EXPECT_EQ(ids, expected);

    const auto& brightArc = *std::find_if(load.policy->curatedCatalogue.models.begin(),
                                          load.policy->curatedCatalogue.models.end(),
                                          [](const CuratedModel& m) { return m.id == "CM-QWEN38-BRIGHT-ARC-4B"; });
    EXPECT_EQ(brightArc.revision, BrightArcPinnedModel::production().revision);
    EXPECT_EQ(brightArc.contextWindowTokens, 262144);
}

// The source profile carries placeholders the build fills in; shipped as it is, it fails closed.
TEST(ShippedPolicy, UnfilledSourceProfileFailsClosed) {
    const ResourceFolderOverride override(KORVEL_RESOURCES_SOURCE_DIR);
    const auto load = ShippedPolicyLoad::fromResources();
    EXPECT_FALSE(load.policy);
    EXPECT_FALSE(load.localOperationsEnabled());
}

TEST(ShippedPolicy, TamperedOrMissingCopyDisablesLocal) {
    namespace N = PolicyResourceName;
    const std::string_view files[] = {N::curatedModels, N::featureCatalogue, N::modelApprovals, N::buildProfile};
    for (const auto name : files) {
        for (const bool remove : {false, true}) {
            test::TemporaryFolder folder;
            std::filesystem::copy(installedResources, folder.path());
            const auto path = folder.path() / (std::string(name) + ".json");
            if (remove) {
                std::filesystem::remove(path);
            } else {
                std::string text = test::readFile(path);
                if (name == N::buildProfile) {
                    // The profile is not pinned itself; one digit of a pin changes.
                    const auto at = text.find("SHA256\": \"") + 10;
                    text[at] = text[at] == '0' ? '1' : '0';
                } else {
                    // Same JSON, one byte different: a space of the indentation becomes a tab.
                    text[text.find("\n ") + 1] = '\t';
                }
                test::writeFile(path, text);
            }
            const ResourceFolderOverride override(folder.path());
            const auto load = ShippedPolicyLoad::fromResources();
            EXPECT_FALSE(load.policy) << name << (remove ? " removed" : " tampered");
            EXPECT_FALSE(load.localOperationsEnabled()) << name;
            EXPECT_FALSE(load.failure.empty()) << name;
        }
    }
}

TEST(ApplicationResources, LooksBesideTheExecutableWithoutTheOverride) {
    ::unsetenv(std::string(ApplicationResources::environmentOverride).c_str());
    const auto folder = ApplicationResources::directory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->filename(), "Resources");
    EXPECT_EQ(folder->parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
    const ResourceFolderOverride override(installedResources);
    EXPECT_EQ(ApplicationResources::url("TessaryBuildProfile", "json"), installedResources / "TessaryBuildProfile.json");
    EXPECT_FALSE(ApplicationResources::url("Missing", "json"));
    EXPECT_FALSE(ApplicationResources::contents("TessaryBuildProfile", "txt"));
}
