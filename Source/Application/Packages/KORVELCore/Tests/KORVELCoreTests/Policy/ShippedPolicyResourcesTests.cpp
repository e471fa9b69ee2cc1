/*
 * Checks the policy files that the build installs: that they load, hold the expected model records
 * and agree with their source copies, and that a changed or missing file disables local
 * operations. Most tests point the resource lookup at a folder through an environment variable,
 * load the policy from there and inspect the result. The expected records are compared field by
 * field, and their memory figures are computed again from the model shapes. The variable belongs
 * to the whole process, so the override has to be in place before a load and gone before the next
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <vector>

#include "KORVELBuildPaths.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Catalogue/RuntimeModelRegistry.h"
#include "KORVELCore/Policy/PublicModelApprovals.h"
#include "KORVELCore/Policy/ShippedPolicy.h"
#include "KORVELCore/Policy/TessaryDevelopmentBuildProfile.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;

namespace {

// Points the resource lookup at `folder` while it lives.
class ResourceFolderOverride {
public:
    // The last argument makes setenv replace a value that is already set, so a variable inherited
    // from the shell cannot win over the folder given here.
    explicit ResourceFolderOverride(const std::filesystem::path& folder) {
        ::setenv(std::string(ApplicationResources::environmentOverride).c_str(), folder.c_str(), 1);
    }
    // Removes the variable and does not put back an earlier value, so two overrides must not
    // overlap: the end of the inner one would also end the outer one.
    ~ResourceFolderOverride() { ::unsetenv(std::string(ApplicationResources::environmentOverride).c_str()); }
};

const std::filesystem::path installedResources = KORVEL_INSTALLED_RESOURCES_DIR;

}  // namespace

// The copy the build placed beside the runtime program, with the digests the build pinned.
TEST(ShippedPolicy, InstalledResourcesLoadAndEnableLocal) {
    const ResourceFolderOverride override(installedResources);
    const auto load = ShippedPolicyLoad::fromResources();
    // Stops the test here if loading failed, because the lines below dereference the policy. The
    // failure text is printed as the reason.
    ASSERT_TRUE(load.policy) << load.failure;
    EXPECT_TRUE(load.failure.empty());
    EXPECT_TRUE(load.localOperationsEnabled());
    EXPECT_EQ(load.policy->profile.profile, TessaryDevelopmentBuildProfile::profileIdentifier);
    EXPECT_FALSE(load.policy->profile.distributionAuthorized);
    // The registry refuses a catalogue by throwing from its constructor, so building one is the
    // whole check.
    EXPECT_NO_THROW(RuntimeModelRegistry{load.policy->curatedCatalogue});
}

namespace {

// One model as it should appear in the catalogue. The first fields are compared directly; the
// shapes in the last line feed weightBytes and the request reservation.
struct ExpectedRecord {
    std::string id;
    std::string repository;
    std::string revision;
    std::vector<CuratedModelFile> files;
    CuratedModel::Role role;
    std::uint64_t requiredBytes;
    std::int64_t localBudgetGiB;
    std::int64_t systemMemoryGiB;
    // The shapes the envelope is derived from: 4-bit codes in groups of 64 with 16-bit scales and
    // biases, tied embeddings, 16-bit norms.
    std::int64_t layers, hidden, queryHeads, keyValueHeads, headDimension, intermediate, vocabulary;
};

// The published manifests, written out here rather than read back from the resource.
std::vector<ExpectedRecord> expectedRecords() {
    // Both records use these three digests, since their tokenizer and special token files are the
    // same.
    const std::string tokenizerSHA256 = "6b9e4e7fb171f92fd137b777cc2714bf87d11576700a1dcd7a399e7bbe39537b";
    const std::string tokenizerConfigSHA256 = "022d5ae3df4737998ab97d8f31ac2bcb4c06dd8ebe5a8aba2b4aceef1e5ea7d3";
    const std::string specialTokensSHA256 = "6f38c73729248f6c127296386e3cdde96e254636cc58b4169d3fd32328d9a8ec";
    return {
        {"CM-L32-1B-4B", "mlx-community/Llama-3.2-1B-Instruct-4bit", "08231374eeacb049a0eade7922910865b8fce912",
         {{"config.json", 1121, "73bfb89e5a43c76ada2d7a9609862139578a71cfbb43e30bf5d4571026dd3741"},
          {"model.safetensors", 695283921, "35e396644bca888eec399f9c0f843ec7fa78b8f8c5e06841661be62b4edf96dd"},
          {"model.safetensors.index.json", 26159, "437f66af94c5f921f4fbe465341bdee4dc6a37ab8f29bbb12fd7caad577dedd7"},
          {"special_tokens_map.json", 296, specialTokensSHA256},
          {"tokenizer.json", 17209920, tokenizerSHA256},
          {"tokenizer_config.json", 54558, tokenizerConfigSHA256}},
         CuratedModel::Role::protectedFallback, 1232113664, 4, 8,
         16, 2048, 32, 8, 64, 8192, 128256},
        {"CM-L32-3B-4B", "mlx-community/Llama-3.2-3B-Instruct-4bit", "7f0dc925e0d0afb0322d96f9255cfddf2ba5636e",
         {{"config.json", 1122, "c546925585e48f43890d9dc5150df4fec73dd3780d92961c5ace451934cc4cd6"},
          {"model.safetensors", 1807496278, "d75e1ee0ea653cc5b76191ec934c7c0d568e94d4e47846619f1f4bc715b7b265"},
          {"model.safetensors.index.json", 45720, "2ef31fa0b9dcda01f87835851d5e1d5a39ab6258ae618af6ea864c3747e556e4"},
          {"special_tokens_map.json", 296, specialTokensSHA256},
          {"tokenizer.json", 17209920, tokenizerSHA256},
          {"tokenizer_config.json", 54558, tokenizerConfigSHA256}},
         CuratedModel::Role::general, 2344294400, 6, 16,
         28, 3072, 24, 8, 128, 8192, 128256},
    };
}

// Size of one quantised matrix: half a byte per value, plus a scale and a bias of two bytes each
// for every group of 64. A 2048 by 2048 matrix has 4194304 values, so 2097152 + 4 * 65536 =
// 2359296 bytes. The division drops a remainder, so the count of values should be a multiple of
// 64, as it is for the shapes above.
std::uint64_t quantisedBytes(std::int64_t outputs, std::int64_t inputs) {
    const auto values = static_cast<std::uint64_t>(outputs * inputs);
    return values / 2 + 2 * 2 * (values / 64);
}

// Adds up the tensors of a model from its shapes. For the smaller record a layer takes 34217984
// bytes, sixteen of them 547487744, the embedding 147750912 and the final norm 4096, which gives
// 695242752.
std::uint64_t weightBytes(const ExpectedRecord& r) {
    // The widths of the attention projections: 32 * 64 = 2048 for the queries and 8 * 64 = 512 for
    // keys and values in the smaller record. Keys and values share one width, hence the factor of
    // two below.
    const std::int64_t query = r.queryHeads * r.headDimension, keyValue = r.keyValueHeads * r.headDimension;
    // In order: query, key and value, attention output, the two matrices that widen to the
    // intermediate size, the one that narrows back, and two norms of two bytes per element.
    const std::uint64_t layer = quantisedBytes(query, r.hidden) + 2 * quantisedBytes(keyValue, r.hidden) +
                                quantisedBytes(r.hidden, query) + 2 * quantisedBytes(r.intermediate, r.hidden) +
                                quantisedBytes(r.hidden, r.intermediate) + 2 * 2 * static_cast<std::uint64_t>(r.hidden);
    // The embedding is counted once because the output layer shares it; a separate output matrix
    // would add the same amount again.
    return quantisedBytes(r.vocabulary, r.hidden) + static_cast<std::uint64_t>(r.layers) * layer + 2 * static_cast<std::uint64_t>(r.hidden);
}

// Throws when the id is missing, so a caller never gets a reference to nothing. The reference
// points into the catalogue, which has to outlive it.
const CuratedModel& modelNamed(const CuratedModelCatalogue& catalogue, const std::string& id) {
    const auto found = std::find_if(catalogue.models.begin(), catalogue.models.end(), [&](const CuratedModel& m) { return m.id == id; });
    if (found == catalogue.models.end()) throw std::runtime_error("no " + id);
    return *found;
}

// These records come from a file of their own, outside the installed resources, and are read with
// the ordinary catalogue decoder.
CuratedModelCatalogue unpinnedRecords() {
    return CuratedModelCatalogueLoader::decode(test::readFile(KORVEL_UNPINNED_MODELS_FILE));
}

}  // namespace

TEST(ShippedPolicy, ShippedCatalogueHoldsExactlyTheTwoPinnedLlamaRecords) {
    const ResourceFolderOverride override(installedResources);
    const auto load = ShippedPolicyLoad::fromResources();
    ASSERT_TRUE(load.policy) << load.failure;
    const CuratedModelCatalogue& catalogue = load.policy->curatedCatalogue;
    const RuntimeModelRegistry registry{catalogue};
    std::set<std::string> ids;
    for (const auto& [id, model] : registry.modelsByID()) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{"CM-L32-1B-4B", "CM-L32-3B-4B"}));
    // The registry leaves out blocked records, so its ids alone would not reveal a third one. The
    // size of the catalogue does.
    EXPECT_EQ(catalogue.models.size(), 2u);

    // The shapes lead to two memory figures, the envelope and the request reservation. For the
    // smaller record the reservation is 16 * 8 * 64 * 2 * 4 * 8192 = 536870912 bytes, where the 2
    // stands for keys and values.
    for (const ExpectedRecord& expected : expectedRecords()) {
        SCOPED_TRACE(expected.id);
        const CuratedModel& model = modelNamed(catalogue, expected.id);
        EXPECT_EQ(model.repository, expected.repository);
        EXPECT_EQ(model.revision, expected.revision);
        EXPECT_EQ(model.files, expected.files);
        EXPECT_EQ(model.role, expected.role);
        EXPECT_EQ(model.eligibility, CuratedModel::Eligibility::installableCandidate);
        EXPECT_EQ(model.evidenceState, "pinnedRevision");
        EXPECT_EQ(registry.envelopesByID().at(expected.id).revision, expected.revision);

        // Both parts are optional and are dereferenced below, so the test stops if either is
        // absent.
        ASSERT_TRUE(model.runtimeProfile && model.memoryRecommendation);
        EXPECT_EQ(model.runtimeProfile->resolvedMeasurementState(), CuratedModelRuntimeProfile::MeasurementState::provisional);
        EXPECT_EQ(model.runtimeProfile->requiredBytes, expected.requiredBytes);
        // The envelope is the weights the shapes give plus the runtime's 512 MiB; the weights file
        // is those tensors behind a header well under a mebibyte.
        const std::uint64_t weights = weightBytes(expected);
        // Ties the figure in the table to the shapes: 695242752 + 536870912 = 1232113664 for the
        // smaller record. A change to a shape or to the runtime's share has to change the
        // catalogue too.
        EXPECT_EQ(model.runtimeProfile->requiredBytes, weights + (512ULL << 20));
        // The index relies on the order of the expected files, where the weights come second.
        const std::uint64_t fileBytes = static_cast<std::uint64_t>(expected.files[1].sizeBytes);
        // The subtraction below is unsigned and would wrap if the file were smaller than the
        // weights, so this is checked first. The differences are 41169 and 72790 bytes.
        EXPECT_GT(fileBytes, weights);
        EXPECT_LT(fileBytes - weights, 1ULL << 20);
        // The request reservation is the key/value cache of the maximum output at four bytes per element.
        EXPECT_EQ(model.runtimeProfile->recommendationRequestReservationBytes,
                  static_cast<std::uint64_t>(expected.layers * expected.keyValueHeads * expected.headDimension * 2 * 4 * 8192));
        EXPECT_EQ(model.memoryRecommendation->recommendedLocalBudgetGiB, expected.localBudgetGiB);
        EXPECT_EQ(model.memoryRecommendation->recommendedSystemMemoryGiB, expected.systemMemoryGiB);
    }

    // The approvals name exactly these two revisions.
    const auto approvals = PublicModelApprovalManifestLoader::decodeStrictly(test::readFile(installedResources / "PublicModelApprovals.json"));
    // A set makes the comparison independent of the order in the file. It cannot hide a repeated
    // id, because the strict decoder refuses those.
    std::set<std::pair<std::string, std::string>> approved;
    for (const auto& approval : approvals.models) approved.emplace(approval.id, approval.revision);
    EXPECT_EQ(approved, (std::set<std::pair<std::string, std::string>>{{"CM-L32-1B-4B", "08231374eeacb049a0eade7922910865b8fce912"},
                                                                      {"CM-L32-3B-4B", "7f0dc925e0d0afb0322d96f9255cfddf2ba5636e"}}));
}

// The build ships the source files as committed: their profile pins them and loads as it is.
TEST(ShippedPolicy, SourceResourcesAreTheShippedOnesAndLoad) {
    namespace N = PolicyResourceName;
    for (const auto name : {N::curatedModels, N::featureCatalogue, N::modelApprovals, N::buildProfile}) {
        const std::string file = std::string(name) + ".json";
        // Compared as bytes and not as parsed JSON, because the pins are digests of the bytes: a
        // change in white space alone would already break them.
        EXPECT_EQ(test::readFile(std::filesystem::path(KORVEL_RESOURCES_SOURCE_DIR) / file), test::readFile(installedResources / file)) << file;
    }
    const ResourceFolderOverride override(KORVEL_RESOURCES_SOURCE_DIR);
    const auto load = ShippedPolicyLoad::fromResources();
    ASSERT_TRUE(load.policy) << load.failure;
    EXPECT_TRUE(load.localOperationsEnabled());
}

// The records without a published pin stay out: listed as blocked they never reach the registry,
// and the build profile admits none of them, blocked or approved.
TEST(ShippedPolicy, UnpinnedRecordsAreNotAdmitted) {
    const CuratedModelCatalogue unpinned = unpinnedRecords();
    std::set<std::string> ids;
    for (const auto& model : unpinned.models) {
        ids.insert(model.id);
        EXPECT_FALSE(model.isInstallableInBundledCatalogue()) << model.id;
        EXPECT_FALSE(model.revision) << model.id;
    }
    EXPECT_EQ(ids, (std::set<std::string>{"CM-L33-70B-4B", "CM-GEMMA4-12B-IT-4B", "CM-GEMMA4-26B-A4B-IT-4B", "CM-GEMMA4-31B-IT-4B",
                                          "CM-NEMOTRON35-30B-A3B-4B", "CM-QWEN38-BRIGHT-ARC-4B"}));
    // With nothing but blocked records there is no model left to register, and the registry throws
    // instead of being empty.
    EXPECT_THROW(RuntimeModelRegistry{unpinned}, RuntimeModelRegistryError);

    const std::string shippedApprovals = test::readFile(installedResources / "PublicModelApprovals.json");
    // Puts the six blocked records behind the two shipped ones. The catalogue itself stays valid
    // with them and the registry still holds two, so the refusal has to come from the approvals
    // check further down.
    CuratedModelCatalogue combined = CuratedModelCatalogueLoader::decode(test::readFile(installedResources / "PublicCuratedModels.json"));
    for (const auto& model : unpinned.models) combined.models.push_back(model);
    EXPECT_NO_THROW(combined.validate());
    EXPECT_EQ(RuntimeModelRegistry{combined}.modelsByID().size(), 2u);

    // Without approvals for them the cross-check refuses the catalogue; with approvals too, since
    // a blocked record has no pinned revision to approve.
    const auto approvals = PublicModelApprovalManifestLoader::decodeStrictly(shippedApprovals);
    // Caught by hand so that the kind of the error can be checked too. Reaching the line after the
    // call means nothing was thrown, which is recorded as a failure.
    try {
        PublicModelApprovalManifestLoader::validate(approvals, combined);
        ADD_FAILURE() << "unapproved records passed";
    } catch (const PublicBuildProfileError& error) {
        EXPECT_EQ(error.kind(), PublicBuildProfileError::Case::unapprovedModel);
    }
    // Now each record in the combined catalogue has an approval with its id, which rules out a
    // missing approval as the reason for the refusal.
    auto widened = approvals;
    for (const auto& model : unpinned.models) {
        widened.models.push_back({model.id, std::string(40, '0'), PublicModelApproval::Disposition::engineeringCandidateWithObligations,
                                  model.licence, {"Show the licence before download."}});
    }
    try {
        PublicModelApprovalManifestLoader::validate(widened, combined);
        ADD_FAILURE() << "blocked records passed";
    } catch (const PublicBuildProfileError& error) {
        EXPECT_EQ(error.kind(), PublicBuildProfileError::Case::unapprovedModel);
    }
}

TEST(ShippedPolicy, DevelopmentProfileLoadsTheShippedFiles) {
    const auto read = [](const char* name) { return test::readFile(installedResources / name); };
    // The loader takes the texts in a fixed order: profile, features, models, approvals. They are
    // all strings, so the compiler would not notice two of them swapped.
    const auto profile = TessaryDevelopmentBuildProfileLoader::decodeStrictly(
        read("TessaryBuildProfile.json"), read("TessaryFeatureCatalogue.json"), read("PublicCuratedModels.json"), read("PublicModelApprovals.json"));
    // The pins are lower-case hex digests of the files exactly as read, so saving a resource again
    // in another layout means updating its pin in the profile.
    EXPECT_EQ(profile.modelCatalogueSHA256, SHA256::hex(read("PublicCuratedModels.json")));
    EXPECT_EQ(profile.modelApprovalsSHA256, SHA256::hex(read("PublicModelApprovals.json")));
    EXPECT_EQ(profile.featureCatalogueSHA256, SHA256::hex(read("TessaryFeatureCatalogue.json")));
}

TEST(ShippedPolicy, TamperedOrMissingCopyDisablesLocal) {
    namespace N = PolicyResourceName;
    const std::string_view files[] = {N::curatedModels, N::featureCatalogue, N::modelApprovals, N::buildProfile};
    for (const auto name : files) {
        // Each of the four files is tried in both ways, changed and removed, which makes eight
        // loads, each from a new copy of the folder.
        for (const bool remove : {false, true}) {
            test::TemporaryFolder folder;
            std::filesystem::copy(installedResources, folder.path());
            const auto path = folder.path() / (std::string(name) + ".json");
            if (remove) {
                std::filesystem::remove(path);
            } else {
                std::string text = test::readFile(path);
                // The other three files are caught by their pins, but no pin covers the profile.
                // It is damaged where it counts, in a pin it holds for another file.
                if (name == N::buildProfile) {
                    // The profile is not pinned itself; one digit of a pin changes.
                    const auto at = text.find("SHA256\": \"") + 10;
                    // The offset of 10 is the length of the text searched for, so this is the
                    // first digit of the first pin. The choice between two digits makes sure that
                    // it changes.
                    text[at] = text[at] == '0' ? '1' : '0';
                } else {
                    // Same JSON, one byte different: a space of the indentation becomes a tab.
                    text[text.find("\n ") + 1] = '\t';
                }
                test::writeFile(path, text);
            }
            // Declared after the folder, so it is destroyed first and the lookup stops pointing
            // there before the folder object goes.
            const ResourceFolderOverride override(folder.path());
            const auto load = ShippedPolicyLoad::fromResources();
            // A refused copy is reported through the result and not by an exception: no policy,
            // local operations off and a text that says why.
            EXPECT_FALSE(load.policy) << name << (remove ? " removed" : " tampered");
            EXPECT_FALSE(load.localOperationsEnabled()) << name;
            EXPECT_FALSE(load.failure.empty()) << name;
        }
    }
}

TEST(ApplicationResources, LooksBesideTheExecutableWithoutTheOverride) {
    ::unsetenv(std::string(ApplicationResources::environmentOverride).c_str());
    // With the variable removed, even one set outside the tests, the lookup falls back to a folder
    // named Resources next to the running program. The link under /proc makes this check specific
    // to Linux.
    const auto folder = ApplicationResources::directory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->filename(), "Resources");
    EXPECT_EQ(folder->parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
    const ResourceFolderOverride override(installedResources);
    EXPECT_EQ(ApplicationResources::url("TessaryBuildProfile", "json"), installedResources / "TessaryBuildProfile.json");
    // A file that does not exist gives an empty result, not a path to nothing. The next line shows
    // that the extension is part of the lookup, since the same name exists as JSON.
    EXPECT_FALSE(ApplicationResources::url("Missing", "json"));
    EXPECT_FALSE(ApplicationResources::contents("TessaryBuildProfile", "txt"));
}
