/*
 * Exercises ModelDetailsPresentation, which turns one model, the library's state and the user's
 * inputs into plain content for a details page. Each test changes the fixture's model, its
 * scripted library or its inputs, calls build() again and compares the returned content, so no
 * user interface is involved. The action area is flattened to text lines by summary(), which lets
 * one comparison cover wording, order, identifiers and enabled state together. Fields that
 * summary() leaves out, such as help texts and button calls, are checked on the content itself.
 * State carries over within a test, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/ModelDetailsPresentation.h"
#include "Foundation/OwningThreadExecutor.h"
#include "Support/CatalogueModelFixture.h"
#include "Support/ScriptedLocalModelLibrary.h"

namespace korvel {
namespace {

using test::catalogueTestModel;
using Kind = ModelDetailsAction::Kind;
using Call = ModelDetailsCall;
// Unsigned 64-bit, so products such as 5 * GiB are computed in 64 bits and do not overflow an int.
constexpr std::uint64_t GiB = 1073741824ULL;

// The action area as short lines: "label <text> #<identifier>", "button <title> #<id> on|off".
std::vector<std::string> summary(const ModelDetailsContent& content) {
    // The lines keep the order of content.actions, so comparing two vectors also checks the order
    // on the page. An action with an empty identifier leaves a bare "#", which is why some
    // expected lines read "button Pause # on".
    std::vector<std::string> lines;
    for (const ModelDetailsAction& action : content.actions) {
        switch (action.kind) {
            case Kind::label: lines.push_back("label " + action.label.text + " #" + action.label.identifier); break;
            // A failure prints its advice where the other rows print an identifier, so a failure
            // row's identifier is not covered by these comparisons.
            case Kind::failure: lines.push_back("failure " + action.label.text + " | " + action.advice); break;
            case Kind::progress:
                // An indeterminate bar has no value to show, so its line starts with "busy" and
                // leaves out the value label and identifier.
                lines.push_back(action.progress.indeterminate ? "busy " + action.progress.label
                                                              : "progress " + action.progress.label + " | " + action.progress.valueLabel + " #" +
                                                                    action.progress.identifier);
                break;
            case Kind::button:
                lines.push_back("button " + action.button.title + " #" + action.button.identifier + (action.button.enabled ? " on" : " off"));
                break;
        }
    }
    return lines;
}

// Returns the first button with this exact title, or nullptr when there is none. The pointer
// points into content, so it lasts only as long as that object; with a temporary, as in
// button(build(), "Select")->enabled, that is until the end of the full expression.
const ModelDetailsButton* button(const ModelDetailsContent& content, const std::string& title) {
    for (const ModelDetailsAction& action : content.actions) {
        if (action.kind == Kind::button && action.button.title == title) return &action.button;
    }
    return nullptr;
}

// The library takes the executor in its constructor, so main has to be declared before it. The
// library receives a copy of the model in SetUp; later edits to the model member reach build()
// through its argument, not through the library's catalogue.
class ModelDetailsPresentationTests : public ::testing::Test {
public:
    OwningThreadExecutor main;
    test::ScriptedLocalModelLibrary library{main};
    CuratedModel model = catalogueTestModel("CM-a", "Alpha");
    ModelDetailsInputs inputs;

    void SetUp() override {
        inputs.acknowledgementVersion = "2025-01";
        inputs.localMemoryBudgetGiB = 16;
        // A fixed clock keeps the relative times stable: a retry set for 1'800'000'120 is 120
        // seconds ahead and reads "in 2 minutes".
        inputs.now = Date::fromUnixTime(1'800'000'000);
        library.setCatalogue({model});
    }
    // Reads the members as they are at the moment of the call, so content fetched earlier does not
    // follow later changes and has to be built again.
    ModelDetailsContent build() const { return ModelDetailsPresentation::build(model, library, inputs); }
};

// Walks through the states of an install, then shows which conditions replace the state's own
// rows: a queue entry, a blocked model and a running removal.
TEST_F(ModelDetailsPresentationTests, ActionAreaFollowsQueueAndState) {
    // Both consents are given up front, so the install button in the notInstalled case is on and
    // missing consent cannot explain a difference between the rows.
    inputs.acceptedTerms = inputs.acceptedNetwork = {"CM-a"};
    // The resumes flag is the library's automatic resume setting. The two waitingForNetwork cases
    // differ in nothing else: true gives a Pause button and a promise to resume, false gives
    // Resume and the word "Interrupted".
    struct Case {
        LocalModelState state;
        bool resumes;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {LocalModelState::downloading(0.42), true,
         {"progress Preparing download\u2026 | 42% #install-progress-CM-a", "button Pause #pause-install-CM-a on",
          "button Cancel #cancel-install-CM-a on"}},
        {LocalModelState::waitingForNetwork(0.42), true,
         {"label Waiting for network at 42%; KORVEL will resume automatically. #waiting-network-install-CM-a", "button Pause # on",
          "button Cancel # on"}},
        {LocalModelState::waitingForNetwork(0.42), false,
         {"label Interrupted at 42%; automatic resume is off. #waiting-network-install-CM-a", "button Resume # on", "button Cancel # on"}},
        {LocalModelState::retryScheduled(0.42, Date::fromUnixTime(1'800'000'120)), true,
         {"label Interrupted at 42%; retrying in 2 minutes. #retry-scheduled-install-CM-a", "button Pause # on", "button Retry Now # on",
          "button Cancel # on"}},
        {LocalModelState::paused(0.42), true,
         {"label Paused at 42% #paused-install-CM-a", "button Resume #resume-install-CM-a on", "button Cancel #cancel-paused-install-CM-a on"}},
        {LocalModelState::failed("Request timed out."), true,
         {"failure Request timed out. | Check the network connection, then retry. KORVEL discarded its incomplete staging copy; no model "
          "was activated.",
          "button Retry #retry-install-CM-a on"}},
        {LocalModelState::notInstalled(), true, {"button Download & Install #install-CM-a on"}},
    };
    // The same library is reused, so each pass sets both the state and the resume flag and leaves
    // nothing over from the case before. The first expected line labels a failed comparison.
    for (const Case& c : cases) {
        library.setState("CM-a", c.state);
        library.automaticallyResumesValue.set(c.resumes);
        EXPECT_EQ(summary(build()), c.expected) << c.expected.front();
    }

    // The waiting row's Pause stops the automatic resume; the retry row's buttons carry no help.
    library.setState("CM-a", LocalModelState::waitingForNetwork(0.42));
    library.automaticallyResumesValue.set(true);
    // summary() does not print a button's call, so it is read directly. Index 0 is the label,
    // which makes 1 Pause and 2 Cancel. Cancel here discards the paused installation, as the
    // download is not running while it waits.
    EXPECT_EQ(build().actions[1].button.call, Call::pauseAutomaticResume);
    EXPECT_EQ(build().actions[2].button.call, Call::discardPausedInstallation);
    library.setState("CM-a", LocalModelState::downloading(0.42));
    const auto downloading = build();
    // The accessible name carries the model's name, which the visible progress label does not.
    EXPECT_EQ(downloading.actions[0].progress.accessibleName, "Installing Alpha");
    EXPECT_EQ(downloading.actions[0].progress.accessibilityValue, "Preparing download \u00b7 42%");
    EXPECT_EQ(downloading.actions[1].button.help, "Pause this download and retain verified staging bytes for Resume.");
    EXPECT_EQ(downloading.actions[2].button.help, "Stop this download. KORVEL removes its incomplete staging copy.");
    // Known byte counts replace the percentage: 1024 of 2048 bytes reads "1 KB of 2 KB". The two
    // empty optionals are the speed and the remaining time, so the label ends with "calculating
    // time remaining".
    library.transferProgressValue.set({{"CM-a", LocalModelTransferProgress{1024, 2048, std::nullopt, std::nullopt}}});
    EXPECT_EQ(build().actions[0].progress.valueLabel, "1 KB of 2 KB \u00b7 calculating time remaining");

    // Queued: only the queue line and its button, the consent area still there unless installed.
    library.enqueue(model);
    for (const LocalModelState& state : {LocalModelState::paused(0.1), LocalModelState::notInstalled(), LocalModelState::installed()}) {
        library.setState("CM-a", state);
        const auto queued = build();
        EXPECT_EQ(summary(queued), (std::vector<std::string>{"label Queued \u00b7 Position 1 #queued-install-CM-a",
                                                             "button Remove from Queue #remove-queued-install-CM-a on"}));
        // The consent area still depends on the state while queued, and it is hidden just for
        // installed.
        EXPECT_EQ(queued.showsConsent, state.kind() != LocalModelState::Case::installed);
    }
    // The queue has to be emptied first, or its two rows would stand in place of the blocked and
    // removal rows checked next.
    library.downloadQueueValue.set({});

    // Blocked: only the manifest line, no consents. Removing: only the busy line.
    library.setState("CM-a", LocalModelState::notInstalled());
    model.eligibility = CuratedModel::Eligibility::blockedPendingImmutableEvidence;
    EXPECT_EQ(summary(build()), (std::vector<std::string>{"label Snapshot manifest required before install #"}));
    EXPECT_FALSE(build().showsConsent);
    // Restored before the removal check, so that the single busy line is produced by the running
    // operation and not by the blocked eligibility.
    model.eligibility = CuratedModel::Eligibility::installableCandidate;
    library.setState("CM-a", LocalModelState::installed());
    // An operation that names this model replaces the usual installed rows, including Select and
    // Delete, with one indeterminate line.
    library.operationModelIDValue.set("CM-a");
    EXPECT_EQ(summary(build()), (std::vector<std::string>{"busy Removing managed model\u2026"}));
}

// The budget must be strictly greater than the derived figure. With 5 GiB required the figure is
// 7, so a budget of 7 is refused and 8 is accepted.
TEST_F(ModelDetailsPresentationTests, TheMemoryGateNeedsABudgetAboveTheDerivedFigure) {
    // With consent given, the memory rule alone decides between the gate label and an enabled
    // install button.
    inputs.acceptedTerms = inputs.acceptedNetwork = {"CM-a"};
    model.runtimeProfile->requiredBytes = 5 * GiB;  // derives 7
    inputs.localMemoryBudgetGiB = 7;
    EXPECT_EQ(summary(build()), (std::vector<std::string>{"label Needs a Local memory budget above 7 GiB. Increase the budget in Settings if "
                                                          "this computer supports that budget. #memory-gated-install-CM-a"}));
    inputs.localMemoryBudgetGiB = 8;
    EXPECT_EQ(summary(build()), (std::vector<std::string>{"button Download & Install #install-CM-a on"}));
    // Without a runtime profile there is nothing to derive from. The gate then reports 0 and stays
    // closed even with a budget of 64, so a result of 0 means "gated" and not "no requirement".
    model.runtimeProfile.reset();
    EXPECT_EQ(ModelDetailsPresentation::memoryGate(model, 64), 0);
    // rfind with start position 0 can match only at the beginning, so a result of 0 is a prefix
    // test. The rest of the sentence is left unchecked.
    EXPECT_EQ(summary(build()).front().rfind("label Needs a Local memory budget above 0 GiB.", 0), 0u);
}

// The install button stays visible whatever the consents are; they change whether it is enabled
// and which missing step its help text names.
TEST_F(ModelDetailsPresentationTests, ConsentsGateTheInstallAndNameWhatIsMissing) {
    struct Case {
        bool terms, network;
        std::string help;
        bool enabled;
    };
    const Case cases[] = {
        {true, false, "Authorize the Hugging Face network download before installing Alpha.", false},
        {false, true, "Review and confirm the model licence before installing Alpha.", false},
        {false, false, "Review and confirm the licence and network download before installing Alpha.", false},
        {true, true, "Download, verify, and install the exact approved revision of Alpha.", true},
    };
    for (const Case& c : cases) {
        // Both sets are rebuilt on each pass, because an ID left from an earlier case would count
        // as accepted.
        inputs.acceptedTerms = c.terms ? std::set<std::string>{"CM-a"} : std::set<std::string>{};
        inputs.acceptedNetwork = c.network ? std::set<std::string>{"CM-a"} : std::set<std::string>{};
        const auto content = build();
        const ModelDetailsButton* install = button(content, "Download & Install");
        // Fatal on purpose, since the next lines dereference the pointer. The size check below
        // does the same for the two indexed consents.
        ASSERT_NE(install, nullptr);
        EXPECT_EQ(install->help, c.help);
        EXPECT_EQ(install->enabled, c.enabled);
        ASSERT_EQ(content.consents.size(), 2u);
        EXPECT_EQ(content.consents[0].checked, c.terms);
        EXPECT_EQ(content.consents[1].checked, c.network);
    }
    // The last case leaves both boxes ticked. Ticking is not yet an acknowledgement on record, so
    // acknowledgementCurrent is still empty here.
    const auto content = build();
    EXPECT_EQ(content.consents[0].title, "I have read and accept the applicable model licence and usage terms.");
    EXPECT_EQ(content.consents[0].identifier, "accept-terms-CM-a");
    EXPECT_EQ(content.consents[0].help, "Required before KORVEL can download this exact model revision.");
    EXPECT_EQ(content.consents[1].title, "I authorize this network download from Hugging Face.");
    EXPECT_EQ(content.consents[1].identifier, "authorize-network-CM-a");
    EXPECT_EQ(content.consents[1].help, "Required before KORVEL contacts huggingface.co for this model.");
    EXPECT_EQ(content.acknowledgementRecord, "Acknowledgement record: 2025-01");
    EXPECT_FALSE(content.acknowledgementCurrent);

    // On record: no check boxes, enabled with empty sets, the yes/yes help; one question per build.
    inputs.acceptedTerms.clear();
    inputs.acceptedNetwork.clear();
    library.acknowledgedModelIDs.set({"CM-a"});
    // The builds above may already have asked, so the counter is cleared to measure a single
    // build.
    library.acknowledgementQueries = 0;
    const auto recorded = build();
    EXPECT_EQ(library.acknowledgementQueries, 1);
    EXPECT_TRUE(recorded.consents.empty());
    // Fatal, because the optional is dereferenced on the following lines.
    ASSERT_TRUE(recorded.acknowledgementCurrent);
    EXPECT_EQ(recorded.acknowledgementCurrent->text, "Licence terms and download authorization already accepted.");
    EXPECT_EQ(recorded.acknowledgementCurrent->identifier, "acknowledgement-current-CM-a");
    EXPECT_TRUE(button(recorded, "Download & Install")->enabled);
    EXPECT_EQ(button(recorded, "Download & Install")->help, "Download, verify, and install the exact approved revision of Alpha.");

    // Without a catalogue the version is empty.
    library.acknowledgedModelIDs.set({});
    inputs.acknowledgementVersion.clear();
    EXPECT_EQ(build().acknowledgementRecord, "Acknowledgement record: ");
}

// Covers a model that is already on disk: what can be done with it depends on selection, on being
// disabled in Settings and on the fallback role.
TEST_F(ModelDetailsPresentationTests, InstalledActionsFollowRolesSelectionAndProtection) {
    library.setState("CM-a", LocalModelState::installed());
    auto content = build();
    EXPECT_EQ(summary(content), (std::vector<std::string>{"label Installed and manifest-checked #", "button Select #select-model-CM-a on",
                                                          "button Delete\u2026 #delete-CM-a on"}));
    EXPECT_EQ(button(content, "Delete\u2026")->help,
              "Delete only KORVEL-managed files for Alpha. Sessions and acknowledgement history are retained.");
    EXPECT_TRUE(button(content, "Delete\u2026")->destructive);
    EXPECT_EQ(button(content, "Delete\u2026")->call, Call::requestRemoval);
    EXPECT_FALSE(content.showsConsent);

    library.selectedModelIDValue.set("CM-a");
    library.disabledModelIDsValue.set({"CM-a"});
    // Three conditions are now set at once: selected, disabled and eligible as fallback. The
    // expected rows show that they add up. Deactivate takes the place of Select, and the fallback
    // button appears but is off, while Deactivate and Delete stay on.
    model.role = CuratedModel::Role::protectedFallback;
    content = build();
    EXPECT_EQ(summary(content), (std::vector<std::string>{"label Installed and manifest-checked #", "label Disabled in Settings #",
                                                          "label Selected #selected-model-CM-a", "button Deactivate #deactivate-model-CM-a on",
                                                          "button Use as Protected Fallback #designate-fallback-CM-a off",
                                                          "button Delete\u2026 #delete-CM-a on"}));
    library.selectedModelIDValue.set(std::nullopt);
    // With the selection cleared the Select button returns, but it is off because the model is
    // still disabled in Settings.
    EXPECT_FALSE(button(build(), "Select")->enabled);

    library.disabledModelIDsValue.set({});
    library.protectedFallbackModelIDValue.set("CM-a");
    EXPECT_EQ(summary(build())[2], "label Protected fallback #protected-fallback-CM-a");
    // Another role shows neither, even when designated.
    model.role = CuratedModel::Role::general;
    // Leaving out the first letter matches both "Protected fallback" in a label and
    // "protected-fallback" in an identifier. The library still designates CM-a, so the role alone
    // hides these rows.
    for (const std::string& line : summary(build())) EXPECT_EQ(line.find("rotected"), std::string::npos) << line;
}

TEST_F(ModelDetailsPresentationTests, HeaderGroupsAndLinks) {
    model.architectureSummary = "Dense transformer";
    model.recommendationSummary = "A capable general model.";
    // The first link is deliberately not a URL. It is dropped, yet the remaining link keeps its
    // place in the original list: its identifier ends in 1, not 0.
    model.termsLinks = std::vector<CuratedModelTermsLink>{{"Licence", "not a url"}, {"Use policy", "https://example.com/policy"}};
    model.memoryRecommendation = CuratedModelMemoryRecommendation{16, 8, 4 * GiB, "Basis."};
    auto content = build();
    EXPECT_EQ(content.identifier, "model-CM-a");
    EXPECT_EQ(content.headerSymbol, "photo.on.rectangle.angled");
    EXPECT_EQ(content.publisherLine, "Korvel Labs \u00b7 Third-party model");
    EXPECT_FALSE(content.llamaAttributionIdentifier);
    EXPECT_EQ(content.recommendation, "A capable general model.");
    ASSERT_EQ(content.identity.size(), 3u);
    EXPECT_EQ(content.identity[0], (ModelDetailsGridRow{"Architecture", "cpu", "Dense transformer"}));
    EXPECT_EQ(content.identity[1].title, "Supported input");
    EXPECT_EQ(content.identity[2].value, "131,072 tokens");
    EXPECT_EQ(content.verifiedManifest, "1 runtime files");
    EXPECT_TRUE(content.capacity);
    ASSERT_TRUE(content.modelPage);
    EXPECT_EQ(*content.modelPage, (ModelDetailsLink{"View model page on Hugging Face", "https://huggingface.co/korvel-test/CM-a", "hugging-face-CM-a"}));
    ASSERT_EQ(content.termsLinks.size(), 1u);
    EXPECT_EQ(content.termsLinks[0].identifier, "model-terms-CM-a-1");
    EXPECT_EQ(content.badge.text, "Ready to download");

    // The second half swaps in a model with this ID, text input alone and no optional details, to
    // show which parts disappear and which fall back.
    model.id = "CM-L32-3B-4B";
    model.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text};
    model.architectureSummary.reset();
    model.recommendationSummary.reset();
    model.contextWindowTokens.reset();
    model.memoryRecommendation.reset();
    model.revision.reset();
    content = build();
    EXPECT_EQ(content.headerSymbol, "cpu");
    EXPECT_EQ(content.llamaAttributionIdentifier, "model-llama-attribution-CM-L32-3B-4B");
    // Differs from the previous ID in letter case alone, so the attribution check is
    // case-sensitive. This build is a temporary; content still holds the result for the upper-case
    // ID and is what the following lines read.
    model.id = "cm-l32-3b-4b";
    EXPECT_FALSE(build().llamaAttributionIdentifier);
    ASSERT_EQ(content.identity.size(), 1u);
    EXPECT_EQ(content.identity[0].title, "Supported input");
    // Joining the optionals with || gives false only when all three are empty.
    EXPECT_FALSE(content.recommendation || content.capacity || content.revision);
}

}  // namespace
}  // namespace korvel
