/*
 * Checks how the setup assistant chooses an installed model to reuse and how it presents and
 * installs starter models. The first test calls the selection policy directly on hand-built
 * models. The fixture tests put the same kind of models into a scripted library, change states,
 * consents or picks, and then read what the assistant derives from them. Assistant calls and
 * library state changes run through onMain, while the library's recorded calls are compared
 * directly in the test body. Those recorded strings show whether a press really reached the
 * library.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Setup/KORVELSetupStarterPolicy.h"
#include "Application/Setup/SetupAssistantModel.h"
#include "Support/ManagedModelFixture.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using Controls = SetupAssistantModel::StarterControls;
using Tone = SetupAssistantModel::Tone;
using State = LocalModelState;
// Unsigned and 64 bits wide, so products such as 3 * GiB (3,221,225,472) do not overflow a 32-bit
// type.
constexpr std::uint64_t GiB = 1ULL << 30;
// Taken from the policy's constants, so the ids follow the policy. The button titles expected
// further down are literals and do not.
const std::string threeB{KORVELSetupStarterPolicy::recommendedStarterID};
const std::string oneB{KORVELSetupStarterPolicy::protectedFallbackStarterID};

// Builds a model that passes the policy's filter. It sets both a revision and a runtime profile,
// and tests reset one of the two to make a model ineligible.
CuratedModel eligible(std::string id, std::uint64_t requiredBytes, std::string revision = "r1") {
    CuratedModel model = test::fixtureModel(std::move(id));
    // Reads model.id rather than id, which was moved from on the line above.
    model.displayName = model.id + " name";
    model.revision = std::move(revision);
    CuratedModelRuntimeProfile profile;
    profile.requiredBytes = requiredBytes;
    model.runtimeProfile = profile;
    return model;
}

// Keeps the order of the input, so comparisons made with it check order as well as membership.
std::vector<std::string> idsOf(const std::vector<CuratedModel>& models) {
    std::vector<std::string> ids;
    for (const auto& model : models) ids.push_back(model.id);
    return ids;
}

TEST(KORVELSetupStarterPolicyTests, PicksThePreferredThenTheRecommendedStarterThenTheSmallest) {
    // The ineligible models need just 1 byte, so they would win the smallest-model rule if the
    // filter let them through.
    CuratedModel noRevision = eligible("CM-norev", 1);
    noRevision.revision.reset();
    CuratedModel noProfile = eligible("CM-noprof", 1);
    noProfile.runtimeProfile.reset();
    const CuratedModel a = eligible("CM-A", 6'000'000'000ULL);
    const CuratedModel b = eligible("CM-B", 2'000'000'000ULL);
    const CuratedModel bTwin = eligible("CM-B2", 2'000'000'000ULL);
    // Read as a signed 64-bit number this is -1 and would sort below 6,000,000,000. Expecting CM-A
    // therefore proves an unsigned comparison.
    const CuratedModel huge = eligible("CM-huge", 0xFFFF'FFFF'FFFF'FFFFULL);
    const CuratedModel starter = eligible(threeB, 8'000'000'000ULL);
    struct Case {
        const char* name;
        std::vector<CuratedModel> models;
        std::optional<std::string> preferred;
        std::optional<std::string> expected;
    };
    // Each row isolates one step of the precedence. CM-B2 and CM-B both need 2,000,000,000 bytes,
    // so list order decides and CM-B2, listed first, wins. A preferred id that matches no
    // candidate falls through to the next rule instead of yielding nothing; nothing is returned
    // when no model qualifies, even if the preferred id is in the list.
    const std::vector<Case> cases{
        {"smallest", {a, b}, std::nullopt, "CM-B"},
        {"first of equals", {bTwin, b, a}, std::nullopt, "CM-B2"},
        {"unsigned, not signed, comparison", {huge, a}, std::nullopt, "CM-A"},
        {"recommended starter though larger", {a, b, starter}, std::nullopt, threeB},
        {"preferred over the starter", {a, starter, b}, "CM-A", "CM-A"},
        {"preferred not a candidate", {a, b}, "CM-norev", "CM-B"},
        {"never the ineligible", {noRevision, noProfile, a}, std::nullopt, "CM-A"},
        {"no candidates", {noRevision, noProfile}, "CM-norev", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto chosen = KORVELSetupStarterPolicy::reusableInstalledModel(c.models, c.preferred);
        // Wrapping the id in an optional lets "no model chosen" compare equal to nullopt without
        // dereferencing an empty result.
        EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.expected) << c.name;
    }
}

// The assistant over a workspace whose Local model library is scripted.
class SetupAssistantStartersTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // The initialiser can use folder because the WorkspaceFixture base is fully constructed before
    // this class's own members.
    std::shared_ptr<JSONFileUserDefaults> standard = std::make_shared<JSONFileUserDefaults>(folder / "standard.json");
    std::shared_ptr<test::ScriptedLocalModelLibrary> library;
    // Owned here and lent to the assistant as a raw pointer, so it must outlive the assistant.
    std::unique_ptr<KORVELSetupAssistantCoordinator> coordinator;
    std::shared_ptr<SetupAssistantModel> assistant;

    // The order matters: the library has to exist before it is placed in the collaborators, and
    // make runs before the inputs are filled because they take model.get(). The assistant comes
    // last, since it is built from all of these.
    void SetUp() override {
        onMain([&] {
            library = std::make_shared<test::ScriptedLocalModelLibrary>(executor);
            coordinator = std::make_unique<KORVELSetupAssistantCoordinator>(executor, standard);
        });
        auto c = collaborators();
        c.localModels = library;
        c.runtimeClient = std::make_shared<test::ScriptedRuntimeServing>();
        // A fixed memory size keeps results from depending on the computer that runs the tests.
        c.machineMemoryBytes = 16 * GiB;
        make(std::move(c));
        onMain([&] {
            SetupAssistantModel::Inputs inputs;
            inputs.coordinator = coordinator.get();
            inputs.workspace = model.get();
            inputs.defaults = standard;
            assistant = SetupAssistantModel::make(executor, std::move(inputs));
        });
    }
    // Releases the assistant before the coordinator it points to. Reversing the two would leave it
    // holding a dangling pointer while it is destroyed.
    void TearDown() override {
        onMain([&] {
            assistant.reset();
            coordinator.reset();
        });
    }

    // The catalogue, with exactly these models installed.
    void catalogue(std::vector<CuratedModel> models, const std::vector<std::string>& installed = {}) {
        // Clearing the states first stops models installed by an earlier call from staying
        // installed. The disabled ids, the preferred model, the picked model and the consents are
        // not reset here, so they carry over between calls within one test.
        onMain([&] {
            library->setCatalogue(std::move(models));
            library->statesValue.set({});
            for (const auto& id : installed) library->setState(id, State::installed());
        });
    }
    // Copies the id out inside onMain and gives nullopt when the assistant has no setup model.
    std::optional<std::string> setupModelID() {
        return onMain([&] {
            const auto chosen = assistant->setupModel();
            return chosen ? std::optional(chosen->id) : std::nullopt;
        });
    }
    // Looks the starter up again on each call, so the card reflects the library's current state.
    // The locale is fixed to keep formatted percentages and sizes stable.
    SetupAssistantModel::StarterCard card(const std::string& id) {
        return onMain([&] {
            for (const auto& starter : assistant->starterModels()) {
                if (starter.id == id) return assistant->starterCard(starter, "en_US");
            }
            // ADD_FAILURE is used because gtest's fatal assertions need a function returning void.
            // The test is marked failed and goes on with an empty card.
            ADD_FAILURE() << "no starter " << id;
            return SetupAssistantModel::StarterCard{};
        });
    }
    // Writes both ticks every time, so passing false unticks a consent given earlier.
    void consent(const std::string& id, bool terms, bool download) {
        onMain([&] {
            assistant->setStarterTermsAccepted(id, terms);
            assistant->setStarterDownloadAuthorized(id, download);
        });
    }
    // Calls the installation method directly, whatever buttonEnabled says, so the tests can show
    // that the model itself refuses without consent. An id that is not a starter does nothing and
    // reports no failure, so check the id when a test expects no calls.
    void press(const std::string& id) {
        onMain([&] {
            for (const auto& starter : assistant->starterModels()) {
                if (starter.id == id) assistant->retryStarterInstallation(starter);
            }
        });
    }
};

// Walks up the precedence one level at a time: smallest eligible model, recommended starter, the
// library's preferred model, then the user's pick.
TEST_F(SetupAssistantStartersTests, TheSetupModelFollowsTheRuleThePreferredModelAndThePicker) {
    const CuratedModel a = eligible("CM-A", 6'000'000'000ULL);
    const CuratedModel b = eligible("CM-B", 2'000'000'000ULL);
    // Complete and the smallest of all, so only its disabled id can keep it from being chosen.
    CuratedModel disabled = eligible("CM-off", 1);
    CuratedModel noRevision = eligible("CM-norev", 1);
    noRevision.revision.reset();
    CuratedModel noProfile = eligible("CM-noprof", 1);
    noProfile.runtimeProfile.reset();
    catalogue({a, b, disabled, noRevision, noProfile}, {"CM-A", "CM-B", "CM-off", "CM-norev", "CM-noprof"});
    onMain([&] { library->disabledModelIDsValue.set({"CM-off"}); });

    EXPECT_EQ(onMain([&] { return idsOf(assistant->eligibleInstalledModels()); }), (std::vector<std::string>{"CM-A", "CM-B"}));
    EXPECT_EQ(setupModelID(), "CM-B");
    // A selection carries the revision as well as the id, which is what lets a pick go stale later
    // in this test.
    EXPECT_EQ(onMain([&] { return assistant->setupModelSelection(); }), (KORVELSetupModelSelection{"CM-B", "r1"}));
    const auto summary = onMain([&] { return assistant->installedModelsCard(); });
    EXPECT_TRUE(summary.hasSetupModel);
    ASSERT_EQ(summary.entries.size(), 2U);
    EXPECT_EQ(summary.entries[0].first, "CM-A name");
    EXPECT_EQ(summary.entries[1].second, (KORVELSetupModelSelection{"CM-B", "r1"}));
    // The index is zero-based, so 1 points at CM-B, the setup model, and not at the first entry.
    EXPECT_EQ(summary.shownEntry, 1U);
    EXPECT_FALSE(summary.recommendedMemory);

    // The recommended starter wins though larger; the library's eligible preferred model wins over it.
    CuratedModel starter = eligible(threeB, 8'000'000'000ULL);
    // The optional must hold a value before the next line writes through it; dereferencing an
    // empty one is undefined behaviour.
    starter.memoryRecommendation = CuratedModelMemoryRecommendation{};
    starter.memoryRecommendation->recommendedLocalBudgetGiB = 10;
    catalogue({a, b, starter, noRevision}, {"CM-A", "CM-B", "CM-norev", threeB});
    EXPECT_EQ(setupModelID(), threeB);
    EXPECT_EQ(onMain([&] { return assistant->installedModelsCard().recommendedMemory; }), "10 GiB");
    onMain([&] { library->preferredSessionModelIDValue.set("CM-A"); });
    EXPECT_EQ(setupModelID(), "CM-A");
    // A preferred model that does not qualify is passed over.
    onMain([&] { library->preferredSessionModelIDValue.set("CM-norev"); });
    // CM-norev is installed and in the catalogue but has no revision, so the choice drops back to
    // the recommended starter.
    EXPECT_EQ(setupModelID(), threeB);

    // A pick naming a revision no longer installed gives way to the rule until another is picked.
    onMain([&] { assistant->chooseSetupModel({"CM-A", "r0"}); });
    EXPECT_EQ(setupModelID(), threeB);
    // The stale pick is kept as the selection even though it is not used: r0 was picked while r1
    // is installed. Selected and effective setup model can therefore differ.
    EXPECT_EQ(onMain([&] { return assistant->selectedSetupModel(); }), (KORVELSetupModelSelection{"CM-A", "r0"}));
    onMain([&] { assistant->chooseSetupModel({"CM-B", "r1"}); });
    // CM-B is neither the starter nor the preferred model, so only the pick explains this result.
    EXPECT_EQ(setupModelID(), "CM-B");
    EXPECT_TRUE(onMain([&] { return assistant->stepIsComplete(KORVELSetupStep::models); }));
}

TEST_F(SetupAssistantStartersTests, StartersGetCardsUntilInstalledAndTheNoticesShowWithoutASetupModel) {
    const CuratedModel recommended = eligible(threeB, 3 * GiB);
    const CuratedModel fallback = eligible(oneB, GiB);
    catalogue({fallback, recommended}, {threeB, oneB});
    // The catalogue lists the fallback first, yet the recommended starter comes out first: the
    // order is the assistant's, not the library's.
    EXPECT_EQ(onMain([&] { return idsOf(assistant->starterModels()); }), (std::vector<std::string>{threeB, oneB}));
    EXPECT_TRUE(onMain([&] { return assistant->starterModelsWithCards(); }).empty());
    EXPECT_EQ(onMain([&] { return assistant->installedModelsCard(); }).entries.size(), 2U);

    catalogue({fallback});
    EXPECT_EQ(onMain([&] { return idsOf(assistant->starterModelsWithCards()); }), (std::vector<std::string>{oneB}));
    // A starter whose record is blocked is no starter at all: no card, no terms, no download.
    CuratedModel blocked = recommended;
    blocked.eligibility = CuratedModel::Eligibility::blockedPendingImmutableEvidence;
    catalogue({fallback, blocked});
    EXPECT_EQ(onMain([&] { return idsOf(assistant->starterModels()); }), (std::vector<std::string>{oneB}));
    EXPECT_EQ(onMain([&] { return idsOf(assistant->starterModelsWithCards()); }), (std::vector<std::string>{oneB}));
    catalogue({fallback});
    const auto only = card(oneB);
    EXPECT_EQ(only.role, (SetupAssistantModel::SymbolText{"Protected Lightweight Fallback", "leaf.fill", Tone::secondary}));
    EXPECT_EQ(only.roleDescription,
              "The smaller model reserved as KORVEL's protected Fallback. It may also be used as the Default on minimum-memory computers.");
    EXPECT_EQ(only.controls, Controls::install);
    // The title does not use displayName, which eligible() sets to the id followed by " name".
    EXPECT_EQ(only.buttonTitle, "Install Llama 3.2 1B");
    EXPECT_EQ(only.buttonIdentifier, "setup-install-optional-model");
    EXPECT_TRUE(only.showsConsents);
    const auto none = onMain([&] { return assistant->installedModelsCard(); });
    EXPECT_FALSE(none.hasSetupModel);
    // Having no setup model is not enough for this notice. The fallback is still in the catalogue
    // and can be installed, so starters count as available.
    EXPECT_FALSE(none.startersUnavailable);
    EXPECT_FALSE(onMain([&] { return assistant->stepIsComplete(KORVELSetupStep::models); }));

    // A catalogue without either starter id is what raises the notice, even though it holds a
    // model.
    catalogue({eligible("CM-other", GiB)});
    EXPECT_TRUE(onMain([&] { return assistant->installedModelsCard(); }).startersUnavailable);
    catalogue({recommended});
    const auto main = card(threeB);
    EXPECT_EQ(main.role.text, "Recommended Default");
    EXPECT_EQ(main.roleDescription, "Recommended as the capable Default on supported computers with 8 GiB or more.");
    EXPECT_EQ(main.buttonIdentifier, "setup-install-recommended-model");
    EXPECT_EQ(main.buttonTitle, "Install Llama 3.2 3B");
}

TEST_F(SetupAssistantStartersTests, EachStateShowsItsStatusAndControls) {
    catalogue({eligible(threeB, 3 * GiB)});
    const Date when = test::fixtureDate("2025-06-01T09:15:30Z");
    struct Case {
        const char* name;
        State state;
        SetupAssistantModel::SymbolText status;
        Controls controls;
        std::string message;
        std::string button;
    };
    // Percentages are rounded, not cut off: 0.999 shows as 100% while the download is still
    // running. An empty button string means that state expects no button title, as with
    // downloading and the two waiting states.
    const std::vector<Case> cases{
        {"downloading", State::downloading(0.999), {"100%", "", Tone::secondary}, Controls::progress, "", ""},
        {"waiting", State::waitingForNetwork(0.25), {"Waiting", "wifi.exclamationmark", Tone::warning}, Controls::waitingForNetwork,
         "Waiting for network at 25%; KORVEL will resume when available.", ""},
        {"retry", State::retryScheduled(0.4, when), {"Waiting", "wifi.exclamationmark", Tone::warning}, Controls::retryScheduled,
         "Retry scheduled from 40%.", ""},
        {"paused", State::paused(0.5), {"Paused", "pause.circle", Tone::secondary}, Controls::paused, "", "Resume"},
        {"failed", State::failed("m"), {"Needs attention", "exclamationmark.triangle", Tone::warning}, Controls::failed, "m", "Retry This Model"},
        {"not installed", State::notInstalled(), {"Not installed", "", Tone::secondary}, Controls::install, "", "Install Llama 3.2 3B"},
    };
    for (const Case& c : cases) {
        onMain([&] { library->setState(threeB, c.state); });
        const auto shown = card(threeB);
        EXPECT_EQ(shown.status, c.status) << c.name;
        EXPECT_EQ(shown.controls, c.controls) << c.name;
        EXPECT_EQ(shown.message.text, c.message) << c.name;
        EXPECT_EQ(shown.buttonTitle, c.button) << c.name;
    }
    // Relies on the loop's last case leaving the starter not installed, a state with no message.
    // Reordering the cases can change what this line checks.
    EXPECT_EQ(card(threeB).message.symbol, "");
    onMain([&] { library->setState(threeB, State::retryScheduled(0.4, when)); });
    EXPECT_EQ(card(threeB).message.symbol, "clock.arrow.circlepath");
    onMain([&] { library->setState(threeB, State::failed("m")); });
    EXPECT_EQ(card(threeB).message.tone, Tone::warning);

    // The progress bar's label follows the library's stage.
    onMain([&] { library->setState(threeB, State::downloading(0.5)); });
    struct StageCase {
        std::optional<LocalModelInstallStage> stage;
        std::string label;
    };
    // Without a recorded stage the label falls back to a general wording. The stage changes the
    // label alone; value and fraction still come from the downloading state, 0.5 giving "50%".
    for (const StageCase& c : {StageCase{std::nullopt, "Installing model"}, StageCase{LocalModelInstallStage::downloading("t"), "Downloading t"},
                               StageCase{LocalModelInstallStage::verifying("t"), "Verifying t"},
                               StageCase{LocalModelInstallStage::preparing(), "Preparing download"},
                               StageCase{LocalModelInstallStage::registering(), "Registering verified model"}}) {
        onMain([&] {
            if (c.stage) {
                // Replaces the whole map, so the stage of the previous case cannot linger.
                library->installStagesValue.set({{threeB, *c.stage}});
            } else {
                library->installStagesValue.set({});
            }
        });
        const auto shown = card(threeB);
        EXPECT_EQ(shown.progressLabel, c.label);
        EXPECT_EQ(shown.progressValue, "50%");
        EXPECT_DOUBLE_EQ(shown.progress, 0.5);
    }
}

// Covers the two gates on an installation: both consents for that same starter, and no other
// starter already under way.
TEST_F(SetupAssistantStartersTests, InstallingNeedsBothConsentsOfThatStarterAndNoOtherStarterUnderWay) {
    catalogue({eligible(threeB, 3 * GiB), eligible(oneB, GiB)});
    EXPECT_FALSE(card(threeB).buttonEnabled);
    consent(threeB, true, false);
    EXPECT_FALSE(card(threeB).buttonEnabled);
    press(threeB);
    // The press bypassed the disabled button, and the library still received nothing because the
    // download was not authorised.
    EXPECT_TRUE(library->calls.empty());
    consent(threeB, true, true);
    EXPECT_TRUE(card(threeB).buttonEnabled);
    EXPECT_TRUE(card(threeB).termsAccepted && card(threeB).downloadAuthorized);
    // Consent is kept per starter, so ticking both boxes for 3B does not unlock 1B.
    EXPECT_FALSE(card(oneB).buttonEnabled);
    EXPECT_FALSE(card(oneB).termsAccepted);
    press(oneB);
    EXPECT_TRUE(library->calls.empty());
    press(threeB);
    // Comparing the full list also proves that the two refused presses left no trace.
    EXPECT_EQ(library->calls, (std::vector<std::string>{"install " + threeB + " terms network"}));

    onMain([&] {
        // The state is set by hand so that an installation is under way before pause and cancel,
        // neither of which takes a model id.
        library->setState(threeB, State::downloading(0.1));
        assistant->pauseStarterInstallation();
        assistant->cancelStarterInstallation();
    });
    EXPECT_EQ(library->calls, (std::vector<std::string>{"install " + threeB + " terms network", "pauseInstallation", "cancelInstallation"}));

    // While 3B is under way, 1B cannot start; once 3B has settled it can.
    consent(oneB, true, true);
    // Paused and waiting installations count as under way too, so they block the other starter
    // just as a running download does.
    for (const State& busy : {State::downloading(0.1), State::paused(0.3), State::waitingForNetwork(0.3), State::retryScheduled(0.3, Date{1})}) {
        onMain([&] { library->setState(threeB, busy); });
        EXPECT_EQ(onMain([&] { return assistant->activeStarterInstallationModelID(); }), threeB);
        // Both consents for 1B are given by now, so the busy 3B is the only thing left to disable
        // it.
        EXPECT_FALSE(card(oneB).buttonEnabled);
    }
    // A failure counts as settled, so a starter that cannot be installed does not hold up the
    // other one.
    for (const State& settled : {State::installed(), State::failed("x"), State::notInstalled()}) {
        onMain([&] { library->setState(threeB, settled); });
        EXPECT_TRUE(card(oneB).buttonEnabled);
    }

    // Unticking during a download calls nothing; once paused, Resume stays disabled.
    library->calls.clear();
    onMain([&] { library->setState(threeB, State::downloading(0.2)); });
    consent(threeB, false, true);
    EXPECT_TRUE(library->calls.empty());
    onMain([&] { library->setState(threeB, State::paused(0.2)); });
    EXPECT_FALSE(card(threeB).buttonEnabled);
    press(threeB);
    EXPECT_TRUE(library->calls.empty());
    consent(threeB, true, true);
    EXPECT_TRUE(card(threeB).buttonEnabled);
    // The consents given for the paused download still hold after it fails, so a retry needs no
    // new ticks.
    onMain([&] { library->setState(threeB, State::failed("x")); });
    EXPECT_TRUE(card(threeB).buttonEnabled);
    press(threeB);
    // Retrying sends the same install request as a first attempt. The list was cleared earlier, so
    // this is the one call since then.
    EXPECT_EQ(library->calls, (std::vector<std::string>{"install " + threeB + " terms network"}));
}

TEST_F(SetupAssistantStartersTests, RowsAndOnlyHTTPSLinksShow) {
    CuratedModel starter = eligible(threeB, 3 * GiB);
    starter.repository = "org/m";
    // The angle brackets must reach the row unchanged, as plain text.
    starter.publisher = "Pub <b>";
    starter.licence = "Licence X";
    // The Download row adds up the file sizes in decimal units: 1,500,000,000 + 500,000,000 bytes
    // gives "2 GB". The 3 GiB of required memory plays no part in it.
    starter.files = {{"a.bin", 1'500'000'000, std::string(64, 'a')}, {"b.bin", 500'000'000, std::string(64, 'b')}};
    starter.memoryRecommendation = CuratedModelMemoryRecommendation{};
    starter.memoryRecommendation->recommendedLocalBudgetGiB = 6;
    // Of these four, one is an https address. The malformed text and the http and file links must
    // be dropped without disturbing the rest.
    starter.termsLinks = std::vector<CuratedModelTermsLink>{
        {"Licence", "https://example.com/licence"}, {"Bad", "not a url"}, {"Plain", "http://example.com/t"}, {"File", "file:///etc/passwd"}};
    catalogue({starter});
    const auto shown = card(threeB);
    EXPECT_EQ(shown.rows, (std::vector<SetupAssistantModel::LabelledValue>{
                              {"Publisher", "Pub <b>"}, {"Licence", "Licence X"}, {"Download", "2 GB"}, {"Recommended Local memory", "6 GiB"}}));
    // The repository link, built from "org/m", comes before the terms links that were kept.
    EXPECT_EQ(shown.links, (std::vector<SetupAssistantModel::Link>{{"View on Hugging Face", "https://huggingface.co/org/m"},
                                                                   {"Licence", "https://example.com/licence"}}));
}

}  // namespace
}  // namespace korvel
