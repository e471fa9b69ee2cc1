/*
 * Covers the state and texts around the local models pane: how many models fit a memory budget,
 * how large the details sheet becomes, what opening and closing that sheet changes, what the
 * alerts say, and how host memory is read. Capacity, geometry and alerts are tested as plain
 * functions of their input. The pane state is driven through one open and close cycle whose order
 * matters, and the memory reader works on a temporary folder in place of the real root, apart from
 * one live reading at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/LocalModelsCapacity.h"
#include "Application/LocalModelsPresentation/LocalModelsFeedback.h"
#include "Application/LocalModelsPresentation/LocalModelsPaneState.h"
#include "Application/SystemMemorySnapshot.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/CatalogueModelFixture.h"

namespace korvel {
namespace {

using test::catalogueTestModel;
constexpr std::uint64_t GiB = 1073741824ULL;

// Builds a model that differs from the fixture only in its memory requirement. An empty value
// removes the whole runtime profile, which is different from a requirement of 0 bytes: the former
// is left out of the capacity count, the latter is counted and fits even a zero budget.
CuratedModel withRequirement(const std::string& id, std::optional<std::uint64_t> required) {
    CuratedModel model = catalogueTestModel(id, id);
    if (required) {
        model.runtimeProfile->requiredBytes = *required;
    } else {
        model.runtimeProfile.reset();
    }
    return model;
}

TEST(LocalModelsCapacityTests, EnvelopesFitUpToTheBudgetBytes) {
    // 17179869184 is exactly 16 GiB, so CM-a fills the budget to the last byte and still fits,
    // while CM-b misses by one byte. CM-c has no envelope and is in neither number, which gives 2
    // counted and 1 fitting.
    const std::vector<CuratedModel> models{withRequirement("CM-a", 17179869184ULL), withRequirement("CM-b", 17179869185ULL),
                                           withRequirement("CM-c", std::nullopt)};
    const auto sixteen = LocalModelsCapacity::summary(models, 16);
    EXPECT_EQ(sixteen, (LocalModelsCapacitySummary{16, 2, 1}));
    EXPECT_EQ(LocalModelsCapacity::envelopeLine(sixteen),
              "1 of 2 individual envelopes fit. Minimum Local budget in the table is the configured budget required for download; "
              "actual runtime admission is checked again.");

    // A negative budget reads 0, and only envelopes of 0 bytes fit it.
    const std::vector<CuratedModel> small{withRequirement("CM-z", 0), withRequirement("CM-y", 1)};
    const auto negative = LocalModelsCapacity::summary(small, -3);
    EXPECT_EQ(negative, (LocalModelsCapacitySummary{0, 2, 1}));
    // The number of eligible models is passed in separately; it does not come from the summary,
    // which counted 2.
    EXPECT_EQ(LocalModelsCapacity::budgetLine(negative, 5), "Configured Local budget: 0 GiB \u00b7 5 models eligible for download");

    EXPECT_EQ(LocalModelsCapacity::budgetBytes(-3), 0u);
    EXPECT_EQ(LocalModelsCapacity::budgetBytes(16), 16 * GiB);
    // 2^34 GiB is 2^64 bytes, one more than 64 bits can hold, so the result is held at the maximum
    // instead of wrapping to 0. One GiB less is the largest budget that still converts exactly.
    EXPECT_EQ(LocalModelsCapacity::budgetBytes(std::int64_t{1} << 34), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(LocalModelsCapacity::budgetBytes((std::int64_t{1} << 34) - 1), ((std::uint64_t{1} << 34) - 1) * GiB);
}

TEST(LocalModelsCapacityTests, MemoryLineAndHelp) {
    // Zero available bytes are printed as 0.0 GiB, not hidden. The locale changes the decimal
    // separator but not the English wording.
    EXPECT_EQ(LocalModelsCapacity::memoryLine({17179869184ULL, 0}, "en_US"),
              "Computer: 16.0 GiB physical \u00b7 0.0 GiB currently available (approx.)");
    EXPECT_EQ(LocalModelsCapacity::memoryLine({17179869184ULL, 3 * GiB / 2}, "de_DE"),
              "Computer: 16,0 GiB physical \u00b7 1,5 GiB currently available (approx.)");
    EXPECT_EQ(LocalModelsCapacity::budgetHelp,
              "Adjust the Local budget in Settings \u2192 Models \u2192 Memory if your computer has sufficient capacity.");
}

TEST(LocalModelsPaneStateTests, DetailsSizeFollowsTheWindowAndScreen) {
    const PaneSize frame{1440, 875};
    struct Case {
        ModelDetailsGeometry geometry;
        PaneSize expected;
    };
    // The expected sizes are the smaller of the window content less 40 and the screen less 64,
    // with width capped at 820 and both sides at least 320. For 1000 x 700 the width 960 is cut to
    // 820 and the height is 660. For 300 x 300 both sides give 260 and are raised to 320. With
    // only an 800 x 600 main screen, the screen margin is the tighter one: 736 x 536.
    const Case cases[] = {
        {{PaneSize{1000, 700}, frame, std::nullopt}, {820, 660}},
        {{PaneSize{500, 400}, frame, std::nullopt}, {460, 360}},
        {{PaneSize{300, 300}, frame, std::nullopt}, {320, 320}},
        // A key window off every screen: the main screen's frame, the window's content.
        {{PaneSize{500, 400}, std::nullopt, frame}, {460, 360}},
        // No key window: the main screen for both.
        {{std::nullopt, std::nullopt, PaneSize{800, 600}}, {736, 536}},
        // No window and no screen: 1024 × 768.
        {{}, {820, 704}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModelDetailsSheetSize::forGeometry(c.geometry), c.expected) << c.expected.width << " x " << c.expected.height;
    }
}

// Exactly one side owns feedback at a time: the pane while no model is selected, the details sheet
// while one is. Passing true asks on behalf of the sheet, so the two answers swap once a model is
// presented.
TEST(LocalModelsPaneStateTests, OpeningClosingAndOwnership) {
    CuratedModelCatalogue catalogue;
    catalogue.models = {catalogueTestModel("CM-a", "Alpha"), catalogueTestModel("CM-b", "Beta")};
    LocalModelsPaneState state;
    EXPECT_EQ(state.detailSheetSize, (PaneSize{760, 680}));
    EXPECT_TRUE(state.acceptedTerms.empty() && state.acceptedNetwork.empty());
    EXPECT_TRUE(state.ownsFeedback(false));
    EXPECT_FALSE(state.ownsFeedback(true));

    const ModelDetailsGeometry geometry{PaneSize{500, 400}, PaneSize{1440, 875}, std::nullopt};
    // A missing catalogue and an unknown id are both refused, and a refusal must leave the size
    // and the selection as they were, even though the geometry was valid.
    EXPECT_FALSE(state.presentModelDetails(std::nullopt, "CM-a", geometry));
    EXPECT_FALSE(state.presentModelDetails(catalogue, "CM-x", geometry));
    EXPECT_EQ(state.detailSheetSize, (PaneSize{760, 680}));
    EXPECT_FALSE(state.selectedDetailModel);

    ASSERT_TRUE(state.presentModelDetails(catalogue, "CM-b", geometry));
    EXPECT_EQ(state.selectedDetailModel->id, "CM-b");
    // 500 and 400 each lose the 40 margin. The size is worked out when the sheet is presented,
    // replacing the initial 760 x 680.
    EXPECT_EQ(state.detailSheetSize, (PaneSize{460, 360}));
    EXPECT_TRUE(state.ownsFeedback(true));
    EXPECT_FALSE(state.ownsFeedback(false));

    // Writing true adds the id and writing false takes it out again. Terms and network consent are
    // separate sets, so withdrawing one leaves the other in place.
    LocalModelsPaneState::write(state.acceptedTerms, "CM-b", true);
    LocalModelsPaneState::write(state.acceptedNetwork, "CM-b", true);
    LocalModelsPaneState::write(state.acceptedNetwork, "CM-b", false);
    // A removal prompt and an options panel refer to the model in the sheet, so closing has to
    // clear them together with the selection.
    state.pendingRemoval = catalogue.models[1];
    state.modelOptions = catalogue.models[1];
    state.detailsClosed();
    EXPECT_FALSE(state.pendingRemoval || state.modelOptions || state.selectedDetailModel);
    // Consents outlive the sheet.
    EXPECT_TRUE(LocalModelsPaneState::contains(state.acceptedTerms, "CM-b"));
    EXPECT_FALSE(LocalModelsPaneState::contains(state.acceptedNetwork, "CM-b"));
}

TEST(LocalModelsFeedbackTests, AlertsCarryTheirTexts) {
    const KORVELAlert error = LocalModelsFeedback::errorAlert("Request timed out.");
    EXPECT_EQ(error.messageText, "Model Installation");
    EXPECT_EQ(error.informativeText, "Request timed out.");
    EXPECT_EQ(error.buttons, (std::vector<std::string>{"OK"}));

    const CuratedModel model = catalogueTestModel("CM-a", "Alpha");
    const KORVELAlert removal = LocalModelsFeedback::removalConfirmation(model, "en_US");
    EXPECT_EQ(removal.messageText, "Delete managed model?");
    EXPECT_EQ(removal.buttons, (std::vector<std::string>{"Cancel", "Delete 4 GB"}));
    // The delete action is recognised by its position in the button list, so the order of the
    // buttons and this index must change together. Cancel comes first.
    EXPECT_EQ(removal.buttons[LocalModelsFeedback::removalDeleteButton], LocalModelsFeedback::removalButtonTitle(model, "en_US"));
    EXPECT_EQ(removal.informativeText,
              "KORVEL will unload Alpha and remove approximately 4 GB of app-managed model files. Sessions and licence "
              "acknowledgement history are retained.");
}

// Creates the parent folders first, since an output stream does not make them. The stream is a
// temporary, so it is flushed and closed at the end of the statement and the text is on disk
// before a reader opens the file.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Points the memory reader at a given folder and fixes uptime and page size, so results do not
// depend on the machine. A logged line fails the test, which is how the cases below prove that
// falling back is silent.
LocalHostMemorySources fixture(const std::filesystem::path& root) {
    LocalHostMemorySources sources;
    sources.fileRoot = root;
    sources.uptime = [] { return 1.0; };
    sources.pageSize = [] { return 4096L; };
    sources.logError = [](std::string_view line) { ADD_FAILURE() << "logged: " << line; };
    return sources;
}

TEST(SystemMemorySnapshotTests, ReadsMeminfoAndFallsBackWithoutLogging) {
    // The fallback reports 8 GiB while the written files say 16 GiB, so the physical figure shows
    // which source was used.
    const auto systemPhysical = [] { return std::optional<std::uint64_t>(8 * GiB); };
    {
        test::TemporaryFolder root;
        // The figures are in units of 1024 bytes: 16777216 kB is 16 GiB and 4194304 kB is 4 GiB.
        writeText(root / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    4194304 kB\n");
        EXPECT_EQ(SystemMemorySnapshot::read(fixture(root.path()), systemPhysical), (SystemMemorySnapshot{16 * GiB, 4 * GiB}));
    }
    {
        // No MemAvailable: the sampler fails; physical stays, available is 0.
        test::TemporaryFolder root;
        writeText(root / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n");
        EXPECT_EQ(SystemMemorySnapshot::read(fixture(root.path()), systemPhysical), (SystemMemorySnapshot{16 * GiB, 0}));
    }
    {
        // No meminfo at all: physical from the system's page count.
        test::TemporaryFolder root;
        EXPECT_EQ(SystemMemorySnapshot::read(fixture(root.path()), systemPhysical), (SystemMemorySnapshot{8 * GiB, 0}));
        // With neither the file nor the system's answer, both values are 0 and the call still
        // returns a snapshot.
        EXPECT_EQ(SystemMemorySnapshot::read(fixture(root.path()), [] { return std::optional<std::uint64_t>(); }), (SystemMemorySnapshot{0, 0}));
    }
    // The live reading varies between machines, so only relations that hold on a working host are
    // checked.
    const SystemMemorySnapshot live = SystemMemorySnapshot::current();
    EXPECT_GT(live.physicalBytes, 0u);
    EXPECT_LE(live.availableBytes, live.physicalBytes);
}

}  // namespace
}  // namespace korvel
