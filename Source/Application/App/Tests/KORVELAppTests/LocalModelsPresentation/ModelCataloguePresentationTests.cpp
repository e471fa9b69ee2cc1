/*
 * Checks how a catalogue model and its live state become a display row, and how a list of rows is
 * searched, filtered and sorted. Row building picks one status from the queue position, removal
 * flag, install state, manifest, eligibility and budget, and derives labels, progress and install
 * permission along with it. The visible list then works only on fields stored in the rows, which
 * is why its tests can use hand-made ones. The last test joins the parts by building rows from a
 * scripted library and checking which observed properties were read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCapabilityPresentation.h"
#include "Application/LocalModelsPresentation/ModelCataloguePresentation.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Support/CatalogueModelFixture.h"
#include "Support/Driving.h"
#include "Support/ScriptedLocalModelLibrary.h"

namespace korvel {
namespace {

using namespace ModelCataloguePresentation;
using test::catalogueTestModel;
using Tone = ModelCatalogueStatusTone;

// Shortens the calls by fixing the catalogue index and the locale. The default budget of 16 is
// above the 9 that the fixture model needs, so budget plays no part unless a test lowers it or
// removes the profile.
ModelCatalogueRow rowOf(const CuratedModel& model, const LocalModelState& state, std::optional<std::int64_t> queue = std::nullopt,
                        std::optional<LocalModelInstallStage> stage = std::nullopt, std::int64_t budget = 16, RowFlags flags = {}) {
    return row(model, 0, state, queue, stage, budget, flags, "en_US");
}

// Several conditions can hold at once, and only the first match supplies the label. A queue
// position wins over removal, and both win over the install state; the manifest, eligibility and
// budget checks are seen here on models that are not installed.
TEST(ModelCatalogueRowTests, StatusFollowsTheFirstMatchingRule) {
    const CuratedModel good = catalogueTestModel("CM-A", "Alpha");
    // Each variant spoils one property of the good model, so the status it gets can only come from
    // that property.
    CuratedModel noManifest = good;
    noManifest.files.clear();
    CuratedModel blocked = good;
    blocked.eligibility = CuratedModel::Eligibility::blockedPendingImmutableEvidence;
    CuratedModel noProfile = good;
    noProfile.runtimeProfile.reset();
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        CuratedModel model;
        LocalModelState state;
        std::optional<std::int64_t> queue;
        std::optional<LocalModelInstallStage> stage;
        RowFlags flags;
        std::string label;
        std::string detail;
        Tone tone;
        std::optional<double> progress;
        bool canInstall;
    };
    // Progress is a finite share held between 0 and 1: 1.7 becomes 1.0 and -0.2 becomes 0.0, while
    // NaN and infinity become empty with the text "Progress unavailable". A queued row drops the
    // 0.3 it had, but a row being removed keeps its 0.5. The install stage only refines the
    // downloading label. A failed install leaves installing allowed, so the user can try again.
    const Case cases[] = {
        {"queued", good, LocalModelState::downloading(0.3), 2, std::nullopt, {}, "Queued 2", "Waiting for the current download.",
         Tone::activity, std::nullopt, false},
        {"queued installed", good, LocalModelState::installed(), 1, std::nullopt, {.isRemoving = true}, "Queued 1",
         "Waiting for the current download.", Tone::activity, std::nullopt, false},
        {"queued but would fit", good, LocalModelState::notInstalled(), 3, std::nullopt, {}, "Queued 3", "Waiting for the current download.",
         Tone::activity, std::nullopt, false},
        {"removing keeps progress", good, LocalModelState::paused(0.5), std::nullopt, std::nullopt, {.isRemoving = true}, "Removing",
         "Removing managed model files\u2026", Tone::activity, 0.5, false},
        {"verifying", good, LocalModelState::downloading(0.42), std::nullopt, LocalModelInstallStage::verifying("a"), {}, "Verifying", "42%",
         Tone::activity, 0.42, false},
        {"no stage", good, LocalModelState::downloading(0.42), std::nullopt, std::nullopt, {}, "Downloading", "42%", Tone::activity, 0.42,
         false},
        {"preparing", good, LocalModelState::downloading(0), std::nullopt, LocalModelInstallStage::preparing(), {}, "Preparing", "0%",
         Tone::activity, 0.0, false},
        {"registering", good, LocalModelState::downloading(1), std::nullopt, LocalModelInstallStage::registering(), {}, "Registering",
         "100%", Tone::activity, 1.0, false},
        {"waiting", good, LocalModelState::waitingForNetwork(0.42), std::nullopt, std::nullopt, {}, "Waiting for network", "Retained at 42%",
         Tone::warning, 0.42, false},
        {"retry NaN", good, LocalModelState::retryScheduled(nan, Date{}), std::nullopt, std::nullopt, {}, "Retry scheduled",
         "Progress unavailable", Tone::warning, std::nullopt, false},
        {"paused", good, LocalModelState::paused(0.42), std::nullopt, std::nullopt, {}, "Paused", "Retained at 42%", Tone::neutral, 0.42,
         false},
        {"downloading infinite", good, LocalModelState::downloading(INFINITY), std::nullopt, std::nullopt, {}, "Downloading",
         "Progress unavailable", Tone::activity, std::nullopt, false},
        {"over 1", good, LocalModelState::downloading(1.7), std::nullopt, std::nullopt, {}, "Downloading", "100%", Tone::activity, 1.0, false},
        {"under 0", good, LocalModelState::downloading(-0.2), std::nullopt, std::nullopt, {}, "Downloading", "0%", Tone::activity, 0.0, false},
        {"failed", good, LocalModelState::failed("x"), std::nullopt, std::nullopt, {}, "Installation failed",
         "Open details for the error and recovery options.", Tone::error, std::nullopt, true},
        {"manifest", noManifest, LocalModelState::notInstalled(), std::nullopt, std::nullopt, {}, "Manifest required",
         "A verified immutable manifest is required.", Tone::neutral, std::nullopt, false},
        {"blocked", blocked, LocalModelState::notInstalled(), std::nullopt, std::nullopt, {}, "Download review",
         "This model is not available for installation.", Tone::warning, std::nullopt, false},
        {"no budget", noProfile, LocalModelState::notInstalled(), std::nullopt, std::nullopt, {}, "Budget unavailable",
         "A supported Local budget requirement is not established.", Tone::warning, std::nullopt, false},
        {"available", good, LocalModelState::notInstalled(), std::nullopt, std::nullopt, {}, "Available to install",
         "Review licence and authorize download in details.", Tone::success, std::nullopt, true},
        {"removing not installable", good, LocalModelState::notInstalled(), std::nullopt, std::nullopt, {.isRemoving = true}, "Removing",
         "Removing managed model files\u2026", Tone::activity, std::nullopt, false},
        {"installed disabled", good, LocalModelState::installed(), std::nullopt, std::nullopt, {.isDisabled = true}, "Installed \u00b7 Disabled",
         "Enable in Settings to use this model.", Tone::neutral, std::nullopt, false},
        {"installed", good, LocalModelState::installed(), std::nullopt, std::nullopt, {}, "Installed", "Manifest-checked installation.",
         Tone::success, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message, since all cases fail on the same lines.
        SCOPED_TRACE(c.name);
        const ModelCatalogueRow r = rowOf(c.model, c.state, c.queue, c.stage, 16, c.flags);
        EXPECT_EQ(r.statusLabel, c.label);
        EXPECT_EQ(r.statusDetail, c.detail);
        EXPECT_EQ(r.statusTone, c.tone);
        // The expected value for NaN input is an empty optional; a stored NaN would not compare
        // equal to it, nor to itself.
        EXPECT_EQ(r.progress, c.progress);
        EXPECT_EQ(r.canInstall, c.canInstall);
    }
    EXPECT_EQ(rowOf(noProfile, LocalModelState::notInstalled()).localBudgetLabel, "Not established");
    // The label shows one status, but the flags are set independently. An installed model waiting
    // in the queue is marked as both installed and downloading, and the filters rely on these
    // flags, not on the label.
    const ModelCatalogueRow queuedInstalled = rowOf(good, LocalModelState::installed(), 1);
    EXPECT_TRUE(queuedInstalled.isDownloading);
    EXPECT_TRUE(queuedInstalled.isInstalled);
}

// The configured budget must be at least one GiB above the requirement: a requirement of 8 gives a
// minimum of 9, so 8 is refused and 9 accepted. This is stricter than the capacity summary, where
// an envelope equal to the budget counts as fitting.
TEST(ModelCatalogueRowTests, TheMinimumBudgetIsOneAboveTheRequirement) {
    const CuratedModel model = catalogueTestModel("CM-A", "Alpha");
    const ModelCatalogueRow tight = rowOf(model, LocalModelState::notInstalled(), std::nullopt, std::nullopt, 8);
    EXPECT_EQ(tight.statusLabel, "More Local budget needed");
    EXPECT_EQ(tight.statusDetail, "Needs at least 9 GiB configured Local budget.");
    // The label shows the minimum to configure, 9, and not the requirement of 8, which the row
    // keeps in a separate field.
    EXPECT_EQ(tight.localBudgetLabel, "9 GiB");
    EXPECT_EQ(tight.localBudgetRequirementGiB, 8);
    EXPECT_EQ(tight.minimumInstallBudgetGiB, 9);
    EXPECT_FALSE(tight.canInstall);
    const ModelCatalogueRow enough = rowOf(model, LocalModelState::notInstalled(), std::nullopt, std::nullopt, 9);
    EXPECT_EQ(enough.statusLabel, "Available to install");
    EXPECT_TRUE(enough.canInstall);
}

// One manifest check decides both the status and the storage text, so a model that fails it shows
// no size even when its files state one.
TEST(ModelCatalogueRowTests, AnUnusableManifestNeedsReviewAndHasNoStorage) {
    const CuratedModel good = catalogueTestModel("CM-A", "Alpha");
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each one changes
        // the model it is handed.
        void (*spoil)(CuratedModel&);
        bool passes;
    };
    // A path must be non-empty and free of ".." parts, also in the middle; a size must be above 0;
    // a digest needs 64 hex digits and a revision 40. The 63, 39 and "g" cases sit right at those
    // limits. Upper-case hex passes, so the digest check ignores letter case.
    const Case cases[] = {
        {"dot dot", [](CuratedModel& m) { m.files[0].path = "weights/../model.bin"; }, false},
        {"empty path", [](CuratedModel& m) { m.files[0].path = ""; }, false},
        {"size 0", [](CuratedModel& m) { m.files[0].sizeBytes = 0; }, false},
        {"63 digits", [](CuratedModel& m) { m.files[0].sha256 = std::string(63, 'b'); }, false},
        {"not hex", [](CuratedModel& m) { m.files[0].sha256 = std::string(63, 'b') + "g"; }, false},
        {"39 revision", [](CuratedModel& m) { m.revision = std::string(39, 'a'); }, false},
        {"no revision", [](CuratedModel& m) { m.revision.reset(); }, false},
        {"upper-case digest", [](CuratedModel& m) { m.files[0].sha256 = std::string(64, 'B'); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh copy each time, so that one case's damage does not carry into the
        // next.
        CuratedModel model = good;
        c.spoil(model);
        EXPECT_EQ(hasImmutableManifest(model), c.passes);
        const ModelCatalogueRow r = rowOf(model, LocalModelState::notInstalled());
        EXPECT_EQ(r.statusLabel, c.passes ? "Available to install" : "Manifest required");
        EXPECT_EQ(r.storageLabel, c.passes ? "4.0 GiB" : "Not specified");
    }
    CuratedModel huge = good;
    // Each file is valid by itself, but 2^62 + 2^62 is 2^63, one more than a signed 64-bit integer
    // can hold. The sum must be detected as overflowing and reported as no size, not as a negative
    // number.
    huge.files = {CuratedModelFile{"a", std::int64_t{1} << 62, std::string(64, 'c')}, CuratedModelFile{"b", std::int64_t{1} << 62, std::string(64, 'c')}};
    const ModelCatalogueRow overflow = rowOf(huge, LocalModelState::notInstalled());
    EXPECT_EQ(overflow.storageLabel, "Not specified");
    EXPECT_EQ(overflow.storageBytes, std::nullopt);
}

TEST(ModelCatalogueRowTests, IndicatorsAndTheAccessibilitySummary) {
    CuratedModel model = catalogueTestModel("CM-A", "Alpha");
    model.eligibility = CuratedModel::Eligibility::installableNonCommercialInternalCandidate;
    // Sets the flags that produce indicators all at once, which pins their order as well as their
    // presence. Removal stays off because it is shown as a status.
    const RowFlags all{.isDisabled = true, .isRemoving = false, .isSelected = true, .isDefault = true, .isFallback = true};
    EXPECT_EQ(rowOf(model, LocalModelState::notInstalled(), std::nullopt, std::nullopt, 16, all).indicators,
              (std::vector<std::string>{"Default", "Fallback", "Selected", "Disabled", "Non-commercial"}));
    // The same flags on an installed model give no "Disabled" indicator, since the status label
    // already says "Installed · Disabled" and the word would appear twice.
    EXPECT_EQ(rowOf(model, LocalModelState::installed(), std::nullopt, std::nullopt, 16, all).indicators,
              (std::vector<std::string>{"Default", "Fallback", "Selected", "Non-commercial"}));
    EXPECT_TRUE(rowOf(catalogueTestModel("CM-B", "B"), LocalModelState::notInstalled()).indicators.empty());

    const ModelCatalogueRow installedDefault =
        rowOf(catalogueTestModel("CM-B", "B"), LocalModelState::installed(), std::nullopt, std::nullopt, 16, {.isDefault = true});
    // Label, detail and indicators are joined with a comma and a space. The detail keeps its own
    // full stop, hence the ".," in the middle.
    EXPECT_EQ(installedDefault.statusAccessibilitySummary(), "Installed, Manifest-checked installation., Default");
}

TEST(ModelCatalogueRowTests, ContextStorageAndInputTexts) {
    CuratedModel model = catalogueTestModel("CM-A", "Alpha");
    const ModelCatalogueRow r = rowOf(model, LocalModelState::notInstalled());
    // The label is compact and rounded, while the detail gives the exact count, so 131072 appears
    // as 131.1K and as 131,072 tokens.
    EXPECT_EQ(r.contextLabel, "131.1K");
    EXPECT_EQ(r.contextDetail, "131,072 tokens");
    EXPECT_EQ(r.contextWindowTokens, 131072);
    EXPECT_EQ(r.storageLabel, "4.0 GiB");
    EXPECT_EQ(r.storageBytes, 4 * test::testGiB);
    EXPECT_EQ(r.supportedInputLabel, "Text, Images");
    EXPECT_EQ(r.repository, "korvel-test/CM-A");
    // Zero and negative counts both mean that no window is known. The stored value becomes empty
    // too, which makes the context sort put such rows last instead of treating them as very small.
    for (const std::int64_t tokens : {std::int64_t{0}, std::int64_t{-5}}) {
        model.contextWindowTokens = tokens;
        const ModelCatalogueRow unspecified = rowOf(model, LocalModelState::notInstalled());
        EXPECT_EQ(unspecified.contextLabel, "Not specified");
        EXPECT_EQ(unspecified.contextDetail, "Context window not specified");
        EXPECT_EQ(unspecified.contextWindowTokens, std::nullopt);
    }
    EXPECT_EQ(row(catalogueTestModel("CM-A", "Alpha"), 0, LocalModelState::notInstalled(), std::nullopt, std::nullopt, 16, {}, "de_DE")
                  .contextLabel,
              "131,1K");

    using M = KORVELModelInputModality;
    // The inputs are handed over in a jumbled order and come out in a fixed one, so the text does
    // not depend on how a model lists them.
    EXPECT_EQ(ModelCapabilityPresentation::supportedInputDescription({M::video, M::audio, M::image, M::document, M::text}),
              "Text, Documents, Images, Audio, Video");
    EXPECT_EQ(ModelCapabilityPresentation::supportedInputDescription({}), "");
}

TEST(ModelCatalogueRowTests, CasesTitlesAndRawValues) {
    EXPECT_EQ(enumFromRaw<ModelCatalogueFilter>("canInstall"), ModelCatalogueFilter::canInstall);
    // Raw names must match in letter case; an unknown name gives an empty result, not a default
    // choice.
    EXPECT_EQ(enumFromRaw<ModelCatalogueFilter>("CanInstall"), std::nullopt);
    EXPECT_EQ(enumFromRaw<ModelCatalogueSort>("localBudget"), ModelCatalogueSort::localBudget);
    EXPECT_EQ(rawValue(ModelCatalogueSort::context), "context");
    std::vector<std::string> filterTitles;
    // Collecting titles through the case list checks the order of the cases together with their
    // wording.
    for (const auto filter : allCases<ModelCatalogueFilter>()) filterTitles.emplace_back(title(filter));
    EXPECT_EQ(filterTitles, (std::vector<std::string>{"All models", "Installed", "Can install", "Downloads"}));
    std::vector<std::string> sortTitles;
    for (const auto sort : allCases<ModelCatalogueSort>()) sortTitles.emplace_back(title(sort));
    EXPECT_EQ(sortTitles, (std::vector<std::string>{"Catalogue order", "Name", "Local budget: low to high", "Context: high to low"}));
}

// Rows with ids "r0"… in catalogue order.
std::vector<ModelCatalogueRow> sampleRows() {
    struct Sample {
        const char* name;
        std::optional<std::int64_t> budget;
        std::optional<std::int64_t> context;
        const char* input;
        bool canInstall;
    };
    // The values are chosen to collide: r2 and r3 share a budget of 5, r0 and r4 share a context
    // of 131072, r1 has no budget and r2 has no context. Ties and missing values are therefore met
    // in the sort tests, and "Émile" brings an accent into both search and name order.
    const Sample samples[] = {
        {"Gemma 3", 9, 131072, "Text, Images", true},   {"Qwen", std::nullopt, 32768, "Text", false},
        {"gemma mini", 5, std::nullopt, "Text", true},  {"Émile", 5, 8192, "Text, Documents", false},
        {"Zeta", 12, 131072, "Text", true},
    };
    std::vector<ModelCatalogueRow> rows;
    std::int64_t index = 0;
    for (const Sample& sample : samples) {
        ModelCatalogueRow r;
        r.id = "r" + std::to_string(index);
        // The index moves on only after the id has used it, so id "r2" always has catalogue index
        // 2.
        r.catalogueIndex = index++;
        r.name = sample.name;
        r.publisher = "Korvel Labs";
        r.repository = "korvel-test/" + r.id;
        r.supportedInputLabel = sample.input;
        r.minimumInstallBudgetGiB = sample.budget;
        r.contextWindowTokens = sample.context;
        r.canInstall = sample.canInstall;
        rows.push_back(r);
    }
    return rows;
}

// Reduces rows to their ids, so that one comparison checks both the selection and the order.
std::vector<std::string> ids(const std::vector<ModelCatalogueRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST(ModelCatalogueVisibleRowsTests, SearchFoldsCaseAndDiacriticsAndNeedsEveryTerm) {
    const auto rows = sampleRows();
    using F = ModelCatalogueFilter;
    using S = ModelCatalogueSort;
    struct Case {
        const char* query;
        F filter;
        std::vector<std::string> expected;
    };
    // A query is split at white space, and each term must occur somewhere in the row, though not
    // in the same field: "gemma image" finds r0 through its name and its input text, while r2 has
    // no image input. Blank queries have no terms and keep the filter's whole result. The
    // repository is searched as well, which lets "korvel-test/r4" find a single row.
    const Case cases[] = {
        {"gemma image", F::all, {"r0"}},
        {"g\u00e9mma", F::all, {"r0", "r2"}},
        {"GEMMA", F::canInstall, {"r0", "r2"}},
        {"emile", F::all, {"r3"}},
        {"E\u0301MILE documents", F::all, {"r3"}},
        {"   ", F::all, {"r0", "r1", "r2", "r3", "r4"}},
        {" \t ", F::canInstall, {"r0", "r2", "r4"}},
        {"korvel-test/r4", F::all, {"r4"}},
        {"gemma nothing", F::all, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Search and filter both apply, so "GEMMA" under the install filter must satisfy the two
        // together. Catalogue sorting keeps the expected order simple.
        EXPECT_EQ(ids(visibleRows(rows, c.query, c.filter, S::catalogue)), c.expected);
    }
}

TEST(ModelCatalogueVisibleRowsTests, SortsAreStableWithMissingValuesLast) {
    auto rows = sampleRows();
    using F = ModelCatalogueFilter;
    using S = ModelCatalogueSort;
    // Names compare in folded form: "emile" comes before "gemma 3", and "gemma 3" before "gemma
    // mini" because a digit sorts ahead of a letter. Compared as raw bytes, "Émile" would come
    // last.
    EXPECT_EQ(ids(visibleRows(rows, "", F::all, S::name)), (std::vector<std::string>{"r3", "r0", "r2", "r1", "r4"}));
    // Budgets rise 5, 5, 9, 12, with the missing one at the end; r2 precedes r3 by catalogue
    // position.
    EXPECT_EQ(ids(visibleRows(rows, "", F::all, S::localBudget)), (std::vector<std::string>{"r2", "r3", "r0", "r4", "r1"}));
    // Context falls from 131072 to 8192 and the missing value is still last, so reversing the
    // direction must not move empty values to the front.
    EXPECT_EQ(ids(visibleRows(rows, "", F::all, S::context)), (std::vector<std::string>{"r0", "r4", "r1", "r3", "r2"}));

    // Equal names keep catalogue order whatever the input order; then the id decides.
    std::vector<ModelCatalogueRow> twins = {rows[4], rows[0], rows[1]};
    twins[0].name = "Same";
    twins[1].name = "same";
    twins[2].name = "S\u00e1me";
    EXPECT_EQ(ids(visibleRows(twins, "", F::all, S::name)), (std::vector<std::string>{"r0", "r1", "r4"}));
    // Now two rows share index 7 while r1 keeps 1, so r1 leads. The ids are given in reverse, "b"
    // before "a", so that only the final comparison by id can put them right.
    twins[0].catalogueIndex = 7;
    twins[1].catalogueIndex = 7;
    twins[1].id = "a";
    twins[0].id = "b";
    EXPECT_EQ(ids(visibleRows(twins, "", F::all, S::catalogue)), (std::vector<std::string>{"r1", "a", "b"}));
}

TEST(ModelCatalogueVisibleRowsTests, FiltersKeepTheirRows) {
    auto rows = sampleRows();
    // The flags are set by hand because filtering looks at these fields and does not work out the
    // state again.
    rows[1].isInstalled = true;
    rows[3].isDownloading = true;
    using F = ModelCatalogueFilter;
    EXPECT_EQ(ids(visibleRows(rows, "", F::installed, ModelCatalogueSort::catalogue)), (std::vector<std::string>{"r1"}));
    EXPECT_EQ(ids(visibleRows(rows, "", F::downloads, ModelCatalogueSort::catalogue)), (std::vector<std::string>{"r3"}));
}

// Checks that values set on the library reach the right rows: state and stage by model id, queue
// position by place in the queue, and the remaining flags by comparing ids.
TEST(ModelCatalogueRowsTests, OneRowPerCatalogueModelFromTheLibrary) {
    TestExecutor main;
    test::runAsJob(main, [&] {
        test::ScriptedLocalModelLibrary library(main);
        // Before a catalogue is set, the result is an empty list and not a failure.
        EXPECT_TRUE(rows(library, 16, "en_US").empty());
        CuratedModelCatalogue catalogue;
        catalogue.models = {catalogueTestModel("CM-A", "Alpha"), catalogueTestModel("CM-B", "Beta"), catalogueTestModel("CM-C", "Gamma"),
                            catalogueTestModel("CM-D", "Delta")};
        library.catalogueValue.set(catalogue);
        library.setState("CM-A", LocalModelState::installed());
        library.setState("CM-B", LocalModelState::downloading(0.25));
        library.installStagesValue.set({{"CM-B", LocalModelInstallStage::verifying("x")}});
        // CM-C has no state of its own here, so its status comes from the queue alone. Positions
        // shown to the user start at 1.
        library.enqueue(catalogue.models[2]);
        // Naming the installed CM-A as the model under operation is what turns its status into
        // "Removing".
        library.operationModelIDValue.set("CM-A");
        library.selectedModelIDValue.set("CM-A");
        library.preferredSessionModelIDValue.set("CM-A");
        library.protectedFallbackModelIDValue.set("CM-D");
        library.disabledModelIDsValue.set({"CM-D"});

        const auto built = rows(library, 16, "en_US");
        ASSERT_EQ(built.size(), 4u);
        EXPECT_EQ(ids(built), (std::vector<std::string>{"CM-A", "CM-B", "CM-C", "CM-D"}));
        EXPECT_EQ(built[0].statusLabel, "Removing");
        EXPECT_EQ(built[0].indicators, (std::vector<std::string>{"Default", "Selected"}));
        EXPECT_EQ(built[1].statusLabel, "Verifying");
        // The stage supplies the word "Verifying", while the percentage still comes from the
        // downloading state's 0.25.
        EXPECT_EQ(built[1].statusDetail, "25%");
        EXPECT_EQ(built[1].catalogueIndex, 1);
        EXPECT_EQ(built[2].statusLabel, "Queued 1");
        EXPECT_EQ(built[3].statusLabel, "Available to install");
        // Being disabled does not block installing: CM-D is still "Available to install" and
        // carries the disabled mark as an indicator because it is not installed.
        EXPECT_EQ(built[3].indicators, (std::vector<std::string>{"Fallback", "Disabled"}));

        // Building inside a tracking scope reads every property the rows depend on.
        ObservationTracking tracking;
        (void)rows(library, 16, "en_US");
        // These are the names under which the library reports its reads, and some differ from the
        // setters used above, such as the one for install stages. A property that was not read
        // here could change without observers of the rows being told.
        for (const char* name : {"catalogue", "states", "installStageByModelID", "disabledModelIDs", "operationModelID", "selectedModelID",
                                 "preferredSessionModelID", "protectedFallbackModelID", "downloadQueue"}) {
            EXPECT_TRUE(tracking.accessedProperties().contains(name)) << name;
        }
    });
}

}  // namespace
}  // namespace korvel
