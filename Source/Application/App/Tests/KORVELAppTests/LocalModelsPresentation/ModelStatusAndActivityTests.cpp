/*
 * Checks the texts and decisions behind model badges, memory capacity and download activity. The
 * first tests call free functions with a model or progress values and compare complete strings,
 * mostly at boundaries such as an exact fit or a rounding step. The fixture at the end combines a
 * scripted library with a catalogue and inspects the activity sections built from the queue and
 * the model that holds it up. Locale and clock are passed in where output depends on them, so
 * results do not vary with the computer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/DownloadActivityPresentation.h"
#include "Application/LocalModelsPresentation/ModelStatusPresentation.h"
#include "Foundation/OwningThreadExecutor.h"
#include "Support/CatalogueModelFixture.h"
#include "Support/ScriptedLocalModelLibrary.h"

namespace korvel {
namespace {

using test::catalogueTestModel;
using test::testGiB;
using Eligibility = CuratedModel::Eligibility;
using Tone = ModelCatalogueStatusTone;
namespace Status = ModelStatusPresentation;
namespace Activity = DownloadActivityPresentation;
// Unsigned 64-bit, so 16 * GiB + 1 is exact and one byte over the budget can be told apart from an
// equal amount.
constexpr std::uint64_t GiB = 1073741824ULL;

// Several rules can apply to one model, and the earlier one decides. The first case shows it: a
// blocked model without files still reads "Queued 3", because a queue position comes before
// eligibility.
TEST(ModelStatusBadgeTests, TheFirstMatchingRuleDecides) {
    // files says whether the model keeps its file list, and queue is its position in the download
    // queue, empty when it is not queued.
    struct Case {
        Eligibility eligibility;
        bool files;
        std::optional<std::size_t> queue;
        ModelStatusBadge expected;
    };
    // The ready badges end their longer description with this same clause, so it is written once.
    const std::string computer = "use still depends on this computer's Local memory policy";
    // Ordered from the strongest rule down. The ready candidates differ in wording and tone: the
    // non-commercial one uses the error tone although it can be downloaded. A blocked model with
    // files and a revision reads "Download review"; without files it reads "Manifest required".
    const Case cases[] = {
        {Eligibility::blockedPendingImmutableEvidence, false, 3, {"Queued 3", "list.number", Tone::warning, true, "Queued 3", "status-queued-CM-a"}},
        {Eligibility::installableCandidate, true, std::nullopt,
         {"Ready to download", "checkmark.seal.fill", Tone::success, true, "Curated verified download; " + computer, "status-CM-a"}},
        {Eligibility::installableInternalCandidate, true, std::nullopt,
         {"Ready to download", "checkmark.seal.fill", Tone::success, true, "Curated verified download; " + computer, "status-CM-a"}},
        {Eligibility::installableNonCommercialInternalCandidate, true, std::nullopt,
         {"Ready \u00b7 Non-commercial", "checkmark.seal.fill", Tone::error, true,
          "Curated verified download for non-commercial Internal use only; " + computer, "status-CM-a"}},
        {Eligibility::blockedPendingImmutableEvidence, true, std::nullopt,
         {"Download review", "doc.badge.magnifyingglass", Tone::warning, false, "Download review", "status-CM-a"}},
        {Eligibility::blockedPendingImmutableEvidence, false, std::nullopt,
         {"Manifest required", "doc.badge.magnifyingglass", Tone::neutral, false, "Manifest required", "status-CM-a"}},
    };
    for (const Case& c : cases) {
        // A fresh model on each pass, because clearing the files would otherwise carry over into
        // the next case.
        CuratedModel model = catalogueTestModel("CM-a", "Alpha");
        model.eligibility = c.eligibility;
        if (!c.files) model.files.clear();
        EXPECT_EQ(Status::badge(model, c.queue), c.expected) << c.expected.text;
    }
    // A revision is needed for a review too.
    CuratedModel unpinned = catalogueTestModel("CM-a", "Alpha");
    unpinned.eligibility = Eligibility::blockedPendingImmutableEvidence;
    // The files are kept here, so the missing revision alone moves the badge from "Download
    // review" to "Manifest required".
    unpinned.revision.reset();
    EXPECT_EQ(Status::badge(unpinned, std::nullopt).text, "Manifest required");
}

// The budget is given in GiB but compared in bytes: equal fits, and a single byte more does not.
TEST(ModelCapacityStatusTests, TheEnvelopeAgainstTheBudgetBytes) {
    CuratedModel model = catalogueTestModel("CM-a", "Alpha");
    // A reference into the model's optional profile, so each change below is also seen through
    // model. It would dangle if runtimeProfile were reset.
    CuratedModelRuntimeProfile& profile = *model.runtimeProfile;
    profile.requiredBytes = 16 * GiB;
    const auto equal = Status::capacityStatus(model, profile, 16, "en_US");
    EXPECT_TRUE(equal.fits);
    EXPECT_EQ(equal.text, "Fits this computer's configured Local model budget");
    EXPECT_EQ(equal.identifier, "envelope-fit-CM-a");
    EXPECT_EQ(equal.symbol, "checkmark.circle.fill");

    // Rounding either side to whole GiB would hide this difference. The shortfall is exactly 1
    // byte and is reported as such.
    profile.requiredBytes = 16 * GiB + 1;
    const auto over = Status::capacityStatus(model, profile, 16, "en_US");
    EXPECT_FALSE(over.fits);
    EXPECT_EQ(over.text, "Needs 1 byte more Local model budget");
    EXPECT_EQ(over.identifier, "envelope-insufficient-CM-a");
    EXPECT_EQ(over.tone, Tone::warning);

    profile.requiredBytes = 6 * GiB;
    // A negative budget counts as 0. The shortfall is the full 6 GB, not the 8 GB that subtracting
    // -2 would give.
    EXPECT_EQ(Status::capacityStatus(model, profile, -2, "en_US").text, "Needs 6 GB more Local model budget");

    // 5 GiB fits a 7 GiB budget while the derived recommendation is 7 (the install gate's figure).
    profile.requiredBytes = 5 * GiB;
    EXPECT_TRUE(Status::capacityStatus(model, profile, 7, "en_US").fits);
    EXPECT_EQ(model.localBudgetRequirementGiB(), 7);
}

// Follows the evidence rows from a complete profile to none at all, to show which rows depend on
// the profile or estimate and which on the recommendation.
TEST(ModelCapacityEvidenceTests, RowsFollowTheProfileAndEstimates) {
    CuratedModel model = catalogueTestModel("CM-a", "Alpha");
    model.runtimeProfile->requiredBytes = 6 * GiB;
    // No measurement state is stated at this point, so the word "Provisional" in the admission row
    // comes from this ID.
    model.runtimeProfile->evidenceID = "KORVEL-PROVISIONAL-7";
    model.upstreamFootprintEstimate = CuratedModelUpstreamFootprintEstimate{4.5, 3.9, "Publisher's Q4 figure"};
    // Passed separately from the model. 16 and 8 become the two baseline rows, and 4 GiB becomes
    // the manifest size, which is written with one decimal as "4.0 GiB".
    const CuratedModelMemoryRecommendation recommendation{16, 8, 4 * GiB, "Measured on the reference machine."};

    const auto evidence = Status::capacityEvidence(model, recommendation, 16, "en_US");
    EXPECT_EQ(evidence.baseline, (std::vector<ModelLabelledValue>{{"Baseline system recommendation", "16 GiB or more"},
                                                                  {"Baseline Local recommendation", "8 GiB or more"},
                                                                  {"Additional transient allowance", "2 GB"}}));
    EXPECT_EQ(evidence.manifestSize, (ModelLabelledValue{"Exact installed manifest size", "4.0 GiB"}));
    EXPECT_EQ(evidence.upstreamReference, (ModelLabelledValue{"Upstream Q4 memory reference", "4.5 GB"}));
    EXPECT_EQ(evidence.upstreamBasis, "Publisher's Q4 figure");
    EXPECT_EQ(evidence.admissionEnvelope, (ModelLabelledValue{"Admission envelope", "6 GB \u00b7 Provisional"}));
    EXPECT_EQ(evidence.observedLoadedIdle, (ModelLabelledValue{"Observed loaded idle", "Not measured"}));
    // Fatal, since the next line reads through the optional.
    ASSERT_TRUE(evidence.capacity);
    EXPECT_EQ(evidence.capacity->identifier, "envelope-fit-CM-a");
    EXPECT_EQ(evidence.note,
              "The baseline covers the model envelope and transient allowance. A separately protected fallback and exact request "
              "KV-cache also consume the configured Local budget. KORVEL automatically reduces the output cap to the aggregate "
              "capacity available for each request.");
    EXPECT_EQ(evidence.recommendationBasis, "Measured on the reference machine.");

    // A stated state wins over the evidence prefix; idle bytes of 0 are evidence.
    model.runtimeProfile->measurementState = CuratedModelRuntimeProfile::MeasurementState::measured;
    // Zero is a measured value and has to stay distinct from an absent one: it reads "Zero KB",
    // whereas no value reads "Not measured".
    model.runtimeProfile->observedLoadedIdleBytes = 0;
    const auto measured = Status::capacityEvidence(model, recommendation, 16, "en_US");
    EXPECT_EQ(measured.admissionEnvelope->value, "6 GB \u00b7 Measured");
    EXPECT_EQ(measured.observedLoadedIdle->value, "Zero KB \u00b7 current-host evidence");
    // With the stated state removed, the evidence ID decides again. This one gives "Measured", so
    // the earlier result did not depend on the explicit state alone.
    model.runtimeProfile->measurementState.reset();
    model.runtimeProfile->evidenceID = "KORVEL-M-1";
    EXPECT_EQ(Status::capacityEvidence(model, recommendation, 16, "en_US").admissionEnvelope->value, "6 GB \u00b7 Measured");

    // Without a profile the baseline rows go too, although the recommendation is still passed in.
    // The manifest size comes from the recommendation and therefore remains.
    model.runtimeProfile.reset();
    model.upstreamFootprintEstimate.reset();
    const auto bare = Status::capacityEvidence(model, recommendation, 16, "en_US");
    EXPECT_TRUE(bare.baseline.empty());
    EXPECT_FALSE(bare.admissionEnvelope || bare.observedLoadedIdle || bare.capacity || bare.upstreamReference || bare.upstreamBasis);
    EXPECT_EQ(bare.manifestSize.value, "4.0 GiB");
}

TEST(DownloadActivityTextTests, RemainingTimeTransferAndStages) {
    // Seconds are rounded before they are split: 59.4 stays 59s, while 59.5 becomes 60 and reads
    // "1m 0s". From one hour on the seconds are dropped, so 7199 reads "1h 59m". Negative, NaN and
    // infinite values give "0s". 1e300 is limited to the largest signed 64-bit number,
    // 9223372036854775807 seconds, which is 2562047788015215 hours and 30 minutes.
    const std::pair<double, const char*> times[] = {
        {59.4, "59s"}, {59.5, "1m 0s"}, {3599.4, "59m 59s"}, {3599.5, "1h 0m"}, {7199, "1h 59m"}, {7260, "2h 1m"}, {-3, "0s"},
        {std::nan(""), "0s"}, {std::numeric_limits<double>::infinity(), "0s"}, {1e300, "2562047788015215h 30m"},
    };
    for (const auto& [seconds, text] : times) EXPECT_EQ(Activity::remainingTimeLabel(seconds), text) << seconds;

    // Completed bytes, total bytes, bytes per second and remaining seconds. The numbers are exact
    // binary multiples: 1610612736 is 1.5 * 2^30 and 20971520 is 20 * 2^20, so they print as 1.5
    // GB and 20 MB/s.
    LocalModelTransferProgress progress{1610612736, 16 * static_cast<std::int64_t>(GiB), 20971520.0, 60.0};
    EXPECT_EQ(Activity::transferProgressLabel(progress, "en_US"), "1.5 GB of 16 GB \u00b7 20 MB/s \u00b7 about 1m 0s remaining");
    progress.bytesPerSecond.reset();
    progress.estimatedRemainingSeconds.reset();
    EXPECT_EQ(Activity::transferProgressLabel(progress, "en_US"), "1.5 GB of 16 GB \u00b7 calculating time remaining");
    // Speed and remaining time are independent: a known speed is shown even while the time is
    // still being calculated.
    progress.bytesPerSecond = 20971520.0;
    EXPECT_EQ(Activity::transferProgressLabel(progress, "en_US"), "1.5 GB of 16 GB \u00b7 20 MB/s \u00b7 calculating time remaining");
    // An infinite speed is treated like a missing one and leaves no speed part in the text.
    progress.bytesPerSecond = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Activity::transferProgressLabel(progress, "en_US"), "1.5 GB of 16 GB \u00b7 calculating time remaining");
    progress.bytesPerSecond = 0;
    // Once all bytes are there, nothing remains to be calculated, so both the speed and the time
    // part are left out.
    progress.completedBytes = progress.totalBytes;
    EXPECT_EQ(Activity::transferProgressLabel(progress, "en_US"), "16 GB of 16 GB");

    EXPECT_EQ(Activity::installStageLabel(LocalModelInstallStage::downloading("sub/c.bin")), "Downloading sub/c.bin");
    EXPECT_EQ(Activity::installStageLabel(LocalModelInstallStage::verifying("sub/c.bin")), "Verifying sub/c.bin");
    EXPECT_EQ(Activity::installStageLabel(LocalModelInstallStage::preparing()), "Preparing download\u2026");
    EXPECT_EQ(Activity::installStageLabel(LocalModelInstallStage::registering()), "Registering verified revision\u2026");
    // The spoken form differs from the visible label: it says "current file" before the name, and
    // the stages without a file lose their trailing ellipsis.
    EXPECT_EQ(Activity::installStageAccessibilityValue(LocalModelInstallStage::downloading("sub/c.bin")), "Downloading current file sub/c.bin");
    EXPECT_EQ(Activity::installStageAccessibilityValue(LocalModelInstallStage::verifying("sub/c.bin")), "Verifying current file sub/c.bin");
    EXPECT_EQ(Activity::installStageAccessibilityValue(LocalModelInstallStage::preparing()), "Preparing download");
    EXPECT_EQ(Activity::installStageAccessibilityValue(LocalModelInstallStage::registering()), "Registering verified revision");

    OwningThreadExecutor main;
    test::ScriptedLocalModelLibrary library(main);
    // The library knows neither a stage nor byte counts yet, so the text falls back to "Preparing
    // download" and the given fraction, 0.42 as 42%.
    EXPECT_EQ(Activity::activeTransferAccessibilityValue(library, "CM-a", 0.42, "en_US"), "Preparing download \u00b7 42%");
    library.installStagesValue.set({{"CM-a", LocalModelInstallStage::downloading("c.bin")}});
    library.transferProgressValue.set({{"CM-a", LocalModelTransferProgress{1024, 2048, std::nullopt, std::nullopt}}});
    // With byte counts present, the fraction 0.5 does not appear in the text; the counts take its
    // place.
    EXPECT_EQ(Activity::activeTransferAccessibilityValue(library, "CM-a", 0.5, "en_US"),
              "Downloading current file c.bin \u00b7 1 KB of 2 KB \u00b7 calculating time remaining");
}

// The two flags of installHelp are licence terms first and network authorization second. Recovery
// advice is chosen by looking for known phrases in the failure message.
TEST(DownloadActivityTextTests, InstallHelpAndRecoveryAdvice) {
    const CuratedModel model = catalogueTestModel("CM-a", "Alpha");
    EXPECT_EQ(Activity::installHelp(model, true, true), "Download, verify, and install the exact approved revision of Alpha.");
    EXPECT_EQ(Activity::installHelp(model, true, false), "Authorize the Hugging Face network download before installing Alpha.");
    EXPECT_EQ(Activity::installHelp(model, false, true), "Review and confirm the model licence before installing Alpha.");
    EXPECT_EQ(Activity::installHelp(model, false, false), "Review and confirm the licence and network download before installing Alpha.");

    const std::string network = "Check the network connection, then retry. KORVEL discarded its incomplete staging copy; no model was activated.";
    const std::string disk = "Free enough disk space for the model and verification workspace, then retry. No model was activated.";
    const std::string server =
        "The server did not return the approved file response. Check the connection and retry later; no model was activated.";
    const std::string verification =
        "KORVEL rejected the downloaded bytes because verification failed. Retry later; the rejected copy was not activated.";
    const std::string generic = "Review the message and retry when the cause is resolved. KORVEL did not activate an incomplete model.";
    // Each message is paired with the address of one of the strings above, which outlive the loop.
    // Two cases fix the order of the rules: "Disk space check failed while OFFLINE." gets the
    // network advice, so that rule comes before the disk rule and ignores letter case, and "Could
    // not connect to the server." is a network problem and not a server reply. The last message
    // matches no rule and gets the general advice.
    const std::pair<const char*, const std::string*> cases[] = {
        {"Request timed out.", &network},
        {"Disk space check failed while OFFLINE.", &network},
        {"The Internet connection appears to be offline.", &network},
        {"Could not connect to the server.", &network},
        {"There is not enough free disk space for this installation.", &disk},
        {"The model server returned an invalid response.", &server},
        {"Downloaded size did not match the approved manifest for c.bin.", &verification},
        {"Downloaded content did not match the approved manifest for c.bin.", &verification},
        {"The model download is paused.", &generic},
    };
    for (const auto& [message, advice] : cases) EXPECT_EQ(Activity::failureRecoveryMessage(message), *advice) << message;
}

// Members are destroyed in reverse order, so declaring main first keeps the executor alive until
// the library is gone. The catalogue is both handed to the library and passed to activity(), and
// the fixed time makes retry delays predictable.
class DownloadActivitySectionsTests : public ::testing::Test {
public:
    OwningThreadExecutor main;
    std::unique_ptr<test::ScriptedLocalModelLibrary> library = std::make_unique<test::ScriptedLocalModelLibrary>(main);
    CuratedModelCatalogue catalogue;
    const Date now = Date::fromUnixTime(1'800'000'000);

    void SetUp() override {
        catalogue.models = {catalogueTestModel("CM-a", "Alpha"), catalogueTestModel("CM-b", "Beta"), catalogueTestModel("CM-c", "Gamma")};
        library->catalogueValue.set(catalogue);
    }
    DownloadActivitySections sections() const { return Activity::activity(*library, catalogue, now, "en_US"); }
    // Makes CM-a the model that holds up the queue, in the given state. The first catalogue entry
    // is that same model, so the ID and the entry must stay in step. A later call simply replaces
    // the state, which lets one test go through several.
    void blockWith(LocalModelState state) {
        library->setState("CM-a", std::move(state));
        library->blockingDownloadModelValue.set(catalogue.models[0]);
    }
};

// An entry whose model is not in the catalogue gets no row, but it still takes up its place in the
// queue and in the count.
TEST_F(DownloadActivitySectionsTests, QueueRowsSkipModelsOutsideTheCatalogue) {
    library->enqueue(catalogue.models[0]);
    // Never added to the catalogue, and queued between two known models so that a gap in the
    // numbering becomes visible.
    CuratedModel stranger = catalogueTestModel("CM-x", "Stranger");
    library->enqueue(stranger);
    library->enqueue(catalogue.models[2]);
    const auto result = sections();
    // The count covers the whole queue, including the stranger, while the list below holds two
    // rows.
    EXPECT_EQ(result.waitingCount, "3 waiting");
    EXPECT_TRUE(result.showsQueue);
    ASSERT_EQ(result.queue.size(), 2u);
    EXPECT_EQ(result.queue[0].text, "1. Alpha");
    // Gamma keeps number 3, its real place in the queue, although it is the second row shown. Its
    // itemID likewise comes from the third queue entry.
    EXPECT_EQ(result.queue[1].text, "3. Gamma");
    EXPECT_EQ(result.queue[1].position, 3u);
    EXPECT_EQ(result.queue[1].itemID, library->downloadQueue()[2].id);
    // Queued models alone do not produce an active section; no blocking model has been set here.
    EXPECT_FALSE(result.active);

    // A notice outlives the queue it speaks of. With an empty queue the count is absent instead of
    // reading "0 waiting", and the list is hidden, but the notice is still delivered.
    library->downloadQueueValue.set({});
    library->downloadQueueNoticeValue.set("Beta was removed from the download queue.");
    const auto notice = sections();
    EXPECT_FALSE(notice.waitingCount);
    EXPECT_FALSE(notice.showsQueue);
    EXPECT_EQ(notice.notice, "Beta was removed from the download queue.");
}

// Steps the blocking model through its states. Those that wait or need attention give a text line,
// a running download gives progress instead, and an installed model gives neither.
TEST_F(DownloadActivitySectionsTests, EachStateHasItsLineAndButtons) {
    using Action = DownloadActivityAction;
    blockWith(LocalModelState::paused(0.42));
    auto result = sections();
    // The left side is tested first, so line is not touched when active is empty. Being fatal, it
    // also protects the dereferences below.
    ASSERT_TRUE(result.active && result.active->line);
    EXPECT_EQ(result.active->line->text, "Paused at 42%; queued downloads are waiting.");
    EXPECT_EQ(result.active->buttons, (std::vector<DownloadActivityButton>{{"Resume", Action::resume}, {"Cancel", Action::discard}}));

    blockWith(LocalModelState::failed("Request timed out."));
    result = sections();
    EXPECT_EQ(result.active->line->text, "Needs attention: Request timed out. Queued downloads are waiting.");
    EXPECT_EQ(result.active->line->tone, Tone::error);
    // A failed download offers no button in this section; the line only says what happened and
    // that the queue is waiting.
    EXPECT_TRUE(result.active->buttons.empty());

    // 120 seconds after the fixture's clock, which gives "in 2 minutes".
    blockWith(LocalModelState::retryScheduled(0.42, now.addingSeconds(120)));
    EXPECT_EQ(sections().active->line->text, "Retry scheduled from 42% in 2 minutes; queued downloads are waiting.");

    blockWith(LocalModelState::waitingForNetwork(0.42));
    EXPECT_EQ(sections().active->line->text, "Waiting for network at 42%; queued downloads are waiting.");

    blockWith(LocalModelState::downloading(0.42));
    result = sections();
    EXPECT_FALSE(result.active->line);
    // The fraction is passed through unchanged, so an exact comparison of doubles is fine here.
    // The label and spoken value fall back to "Preparing download" because no stage is set.
    EXPECT_EQ(result.active->progress, 0.42);
    EXPECT_EQ(result.active->progressLabel, "Preparing download\u2026");
    EXPECT_EQ(result.active->progressValueLabel, "42%");
    EXPECT_EQ(result.active->progressAccessibilityValue, "Preparing download \u00b7 42%");
    EXPECT_EQ(result.active->buttons, (std::vector<DownloadActivityButton>{{"Pause", Action::pause}, {"Cancel", Action::cancel}}));
    // Once byte counts exist they replace "42%", with the same wording as the transfer label
    // tested earlier.
    library->transferProgressValue.set({{"CM-a", LocalModelTransferProgress{1610612736, 16 * testGiB, 20971520.0, 60.0}}});
    EXPECT_EQ(sections().active->progressValueLabel, "1.5 GB of 16 GB \u00b7 20 MB/s \u00b7 about 1m 0s remaining");

    // The section still exists because the model is still named as blocking, yet it is empty. The
    // byte counts set above remain in the library, so progress follows the state and not the
    // presence of those numbers.
    blockWith(LocalModelState::installed());
    result = sections();
    ASSERT_TRUE(result.active);
    EXPECT_FALSE(result.active->line || result.active->progress);
    EXPECT_TRUE(result.active->buttons.empty());
}

}  // namespace
}  // namespace korvel
