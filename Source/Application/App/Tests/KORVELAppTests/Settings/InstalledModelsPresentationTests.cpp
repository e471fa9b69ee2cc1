/*
 * Checks what the installed models tab shows and where its actions go. TabFixture builds a loaded
 * workspace over a scripted library; a test sets library values directly and then reads summaries,
 * pop-ups and the removal prompt from the tab. Actions leave by two routes: enabling, disabling
 * and removing go through the Calls functions into workspaceCalls, while choices of a default or
 * fallback model reach the library and appear in its own call list. The tab is used inside onMain,
 * and its changed callback counts redraws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Application/Settings/InstalledModelsPresentation.h"
#include "Application/Settings/SettingsViewState.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Support/CatalogueModelFixture.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Support/WorkspaceFixture.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Bytes in one GiB, signed like the file sizes, which some tests set to -5 or -1.
constexpr std::int64_t GiB = 1073741824;
using Presentation = InstalledModelsPresentation;

// The tab over a loaded workspace whose library is scripted: models CM-a "Alpha", CM-b "Beta"
// and CM-c "Gamma", all installed; the workspace calls recorded.
struct TabFixture : WorkspaceFixture {
    std::shared_ptr<ScriptedLocalModelLibrary> library;
    std::unique_ptr<SettingsViewState> state;
    std::unique_ptr<KORVELSetupAssistantCoordinator> setup;
    std::unique_ptr<Presentation> tab;
    std::vector<std::string> workspaceCalls;
    int verificationsOpened = 0;
    int redraws = 0;

    // Without verification the open function stays empty, and that is how the tab learns that it
    // has no card to show.
    explicit TabFixture(bool withVerification = true) {
        onMain([&] {
            library = std::make_shared<ScriptedLocalModelLibrary>(executor);
            library->setCatalogue({catalogueTestModel("CM-a", "Alpha"), catalogueTestModel("CM-b", "Beta"), catalogueTestModel("CM-c", "Gamma")});
            for (const char* id : {"CM-a", "CM-b", "CM-c"}) library->setState(id, LocalModelState::installed());
            auto c = collaborators();
            // The library must be in the collaborators before make builds the workspace, because
            // the tab is never handed the library itself and reaches it through the workspace.
            c.localModels = library;
            make(std::move(c));
            // Actions are blocked until the session store has loaded, so both flags are set here.
            // ActionsWaitForMaintenanceAndAnOperation clears the first one again to see the block.
            model->isSessionStoreLoaded.set(true);
            model->didLoadSessionStoreSuccessfully.set(true);
            state = std::make_unique<SettingsViewState>(executor, SettingsViewState::Sources{{}, [] { return SystemMemorySnapshot{}; }});
            setup = std::make_unique<KORVELSetupAssistantCoordinator>(executor, defaults);
            Presentation::Calls calls;
            // This only records the request. The library's set of disabled models stays as it was,
            // so a toggle does not alter what the tab shows next.
            calls.setModelEnabled = [this](bool enabled, const CuratedModel& m) {
                workspaceCalls.push_back(std::string("setManagedLocalModelEnabled ") + (enabled ? "on " : "off ") + m.id);
            };
            calls.removeModel = [this](const CuratedModel& m) { workspaceCalls.push_back("removeManagedLocalModel " + m.id); };
            std::function<void()> open;
            if (withVerification) open = [this] { ++verificationsOpened; };
            tab = std::make_unique<Presentation>(*model, *state, setup.get(), std::move(open), std::move(calls));
            // Attached after construction, so redraws counts only what happens once the tab
            // exists. Tests compare it with an earlier reading and not with a fixed number.
            tab->changed = [this] { ++redraws; };
        });
    }
    // The tab was given a reference to the state and a raw pointer to the setup coordinator, so it
    // has to go before both. All three are released in a job, as they were created.
    ~TabFixture() {
        onMain([&] {
            tab.reset();
            setup.reset();
            state.reset();
        });
    }
    // An id that is not in the catalogue gives a default-constructed model and no failure, so
    // callers must pass one of the three ids set up by the fixture.
    CuratedModel catalogueModel(const std::string& id) {
        for (const auto& m : library->catalogue()->models) {
            if (m.id == id) return m;
        }
        return {};
    }
    // The summary is returned by value, so a test can examine it outside the job. The fixed locale
    // keeps number formats independent of the machine.
    Presentation::Summary summaryOf(const std::string& id) {
        return onMain([&] { return tab->summary(catalogueModel(id), "en_US"); });
    }
};

// Joins id and title as "CM-a=Alpha". The entry that stands for no particular model has a blank id
// and so reads "=No default".
std::vector<std::string> titles(const Presentation::PopUp& popUp) {
    std::vector<std::string> result;
    for (const auto& option : popUp.options) result.push_back(option.id + "=" + option.title);
    return result;
}

// A missing badge stays nullopt, so one comparison tells absence from wrong text and also covers
// the identifier.
std::optional<std::string> badgeOf(const std::optional<Presentation::Badge>& badge) {
    if (!badge) return std::nullopt;
    return badge->text + " #" + badge->identifier;
}

TEST(InstalledModelsPresentation, AnEmptyLibraryAndTheVerificationCard) {
    TabFixture f;
    f.onMain([&] {
        // The catalogue still lists all three models; it is their state that empties the tab.
        for (const char* id : {"CM-a", "CM-b", "CM-c"}) f.library->setState(id, LocalModelState::notInstalled());
        EXPECT_TRUE(f.tab->isEmpty());
        EXPECT_TRUE(f.tab->summaries("en_US").empty());
        EXPECT_TRUE(f.tab->showsVerificationCard());
        EXPECT_FALSE(f.tab->isVerificationPending());
        const int before = f.redraws;
        // Nothing is called on the tab here. It has to hear the coordinator's change by itself,
        // which the redraw count proves.
        f.setup->recordModelVerification(KORVELSetupModelVerification::deferred(std::nullopt));
        EXPECT_GT(f.redraws, before);
        EXPECT_TRUE(f.tab->isVerificationPending());
        // A verified result ends the pending state that the deferral started.
        f.setup->recordModelVerification(KORVELSetupModelVerification::verified({"CM-a", std::string(40, 'a')}));
        EXPECT_FALSE(f.tab->isVerificationPending());
        f.tab->openLocalModelVerification();
        EXPECT_EQ(f.verificationsOpened, 1);
    });
    // A second, separate fixture, built without the open function, shows no card.
    TabFixture without(false);
    EXPECT_FALSE(without.onMain([&] { return without.tab->showsVerificationCard(); }));
}

TEST(InstalledModelsPresentation, BadgesAndProtectionFollowTheRoles) {
    TabFixture f;
    f.onMain([&] {
        f.library->preferredSessionModelIDValue.set("CM-a");
        // No explicit fallback is set yet, so the smallest enabled model takes that role and its
        // badge says "Automatic Fallback".
        f.library->smallestEnabledModelIDValue.set("CM-b");
        f.library->protectionsValue.set({{"CM-a", ModelManagementProtection::sessionDefault}, {"CM-b", ModelManagementProtection::fallback}});
    });
    const auto a = f.summaryOf("CM-a");
    EXPECT_EQ(badgeOf(a.defaultBadge), "Default #default-model-badge-CM-a");
    // The current default has no such action at all. Other models have one, though it can be
    // present and switched off, as it is for a disabled model.
    EXPECT_FALSE(a.setAsDefault);
    EXPECT_EQ(a.fallbackBadge, std::nullopt);
    EXPECT_FALSE(a.availability.isEnabled);
    EXPECT_FALSE(a.remove.isEnabled);
    // One sentence serves as the note and as the help of both blocked actions.
    const std::string defaultText = "Choose another Default model before disabling or removing this model.";
    EXPECT_EQ(a.protectionNote, defaultText);
    EXPECT_EQ(a.availability.help, defaultText);
    EXPECT_EQ(a.remove.help, defaultText);

    const auto b = f.summaryOf("CM-b");
    EXPECT_EQ(badgeOf(b.fallbackBadge), "Automatic Fallback #automatic-fallback-model-badge-CM-b");
    EXPECT_EQ(b.fallbackBadge->symbol, "lifepreserver");
    EXPECT_EQ(b.protectionNote, "Choose another Fallback model before disabling or removing this model.");
    // An assertion that stops the test, because the following lines dereference the optional.
    ASSERT_TRUE(b.setAsDefault);
    EXPECT_EQ(b.setAsDefault->identifier, "set-default-model-CM-b");
    EXPECT_EQ(b.setAsDefault->help, "Use Beta for new Sessions");
    EXPECT_TRUE(b.setAsDefault->isEnabled);

    const auto c = f.summaryOf("CM-c");
    EXPECT_EQ(c.fallbackBadge, std::nullopt);
    // CM-c has no protection entry, so both of its actions are open and their help describes the
    // action instead of a reason for blocking it.
    EXPECT_EQ(c.protectionNote, std::nullopt);
    EXPECT_TRUE(c.availability.isEnabled);
    EXPECT_EQ(c.availability.label, "Disable");
    EXPECT_EQ(c.availability.identifier, "disable-installed-model-CM-c");
    EXPECT_EQ(c.availability.help, "Keep the files installed but remove this model from Session and fallback choices.");
    EXPECT_TRUE(c.remove.isEnabled);
    EXPECT_EQ(c.remove.help, "Delete only KORVEL-managed files for Gamma.");
    EXPECT_EQ(c.remove.identifier, "remove-installed-model-CM-c");

    f.onMain([&] {
        // CM-a is left out of the selectable fallbacks and so is missing from that pop-up, but the
        // default pop-up does not use this set and still lists it. The automatic entry names the
        // model it would use now, here Beta.
        f.library->selectableFallbackModelIDsValue.set({"CM-b", "CM-c"});
        const auto fallback = f.tab->fallbackPopUp();
        EXPECT_EQ(titles(fallback), (std::vector<std::string>{"=Automatic \u2014 Beta", "CM-b=Beta", "CM-c=Gamma"}));
        EXPECT_EQ(fallback.selectedID, "");
        EXPECT_EQ(fallback.accessibilityIdentifier, "fallback-model-picker");
        const auto defaults = f.tab->defaultPopUp();
        EXPECT_EQ(titles(defaults), (std::vector<std::string>{"=No default", "CM-a=Alpha", "CM-b=Beta", "CM-c=Gamma"}));
        EXPECT_EQ(defaults.selectedID, "CM-a");
        EXPECT_EQ(defaults.placeholder, "No default");

        // An explicit Fallback: only that model shows "Fallback".
        f.library->protectedFallbackModelIDValue.set("CM-c");
        // The explicit id replaces the blank selection, although CM-b is still the smallest
        // enabled model.
        EXPECT_EQ(f.tab->fallbackPopUp().selectedID, "CM-c");
    });
    // The explicit choice also moves the badge: CM-c gains it with the plain wording and CM-b
    // loses its automatic one.
    EXPECT_EQ(badgeOf(f.summaryOf("CM-c").fallbackBadge), "Fallback #fallback-model-badge-CM-c");
    EXPECT_EQ(f.summaryOf("CM-b").fallbackBadge, std::nullopt);
    EXPECT_EQ(f.summaryOf("CM-a").fallbackBadge, std::nullopt);

    // No enabled model: the automatic entry and the placeholder are unavailable.
    f.onMain([&] {
        // The selectable set still holds CM-b and CM-c, and the smallest enabled id is still CM-b.
        // The pop-ups must therefore apply the disabled set themselves, leaving only the blank
        // entries.
        f.library->disabledModelIDsValue.set({"CM-a", "CM-b", "CM-c"});
        const auto fallback = f.tab->fallbackPopUp();
        EXPECT_EQ(titles(fallback), (std::vector<std::string>{"=Automatic \u2014 unavailable"}));
        EXPECT_EQ(fallback.placeholder, "Automatic \u2014 unavailable");
        EXPECT_EQ(titles(f.tab->defaultPopUp()), (std::vector<std::string>{"=No default"}));
    });
}

TEST(InstalledModelsPresentation, ADisabledModelCanOnlyBeEnabled) {
    TabFixture f;
    f.onMain([&] {
        f.library->disabledModelIDsValue.set({"CM-b"});
        // CM-b is selectable here but also disabled, so the fallback pop-up drops it. This test
        // names no smallest enabled model, which is why the automatic entry reads unavailable even
        // though CM-a is offered.
        f.library->selectableFallbackModelIDsValue.set({"CM-a", "CM-b"});
        EXPECT_EQ(titles(f.tab->defaultPopUp()), (std::vector<std::string>{"=No default", "CM-a=Alpha", "CM-c=Gamma"}));
        EXPECT_EQ(titles(f.tab->fallbackPopUp()), (std::vector<std::string>{"=Automatic \u2014 unavailable", "CM-a=Alpha"}));
    });
    const auto b = f.summaryOf("CM-b");
    EXPECT_TRUE(b.isDisabled);
    ASSERT_TRUE(b.setAsDefault);
    EXPECT_FALSE(b.setAsDefault->isEnabled);
    EXPECT_EQ(b.availability.label, "Enable");
    EXPECT_EQ(b.availability.identifier, "enable-installed-model-CM-b");
    EXPECT_TRUE(b.availability.isEnabled);
    EXPECT_EQ(b.availability.help, "Make Beta available in Sessions without downloading it again.");
    f.onMain([&] {
        // The direction comes from the present state: disabled CM-b is asked to go on, enabled
        // CM-c to go off.
        f.tab->toggleAvailability(f.catalogueModel("CM-b"));
        f.tab->toggleAvailability(f.catalogueModel("CM-c"));
        f.tab->setAsDefault(f.catalogueModel("CM-c"));
    });
    EXPECT_EQ(f.workspaceCalls, (std::vector<std::string>{"setManagedLocalModelEnabled on CM-b", "setManagedLocalModelEnabled off CM-c"}));
    // Only the default choice reached the library; the two toggles went to the workspace calls.
    EXPECT_EQ(f.library->calls, (std::vector<std::string>{"selectPreferredSessionModel CM-c"}));
}

TEST(InstalledModelsPresentation, PopUpChoicesAreTakenOnlyForModelsListedWhenBuilt) {
    TabFixture f;
    f.onMain([&] {
        f.library->selectableFallbackModelIDsValue.set({"CM-a", "CM-b", "CM-c"});
        auto defaults = f.tab->defaultPopUp();
        auto fallback = f.tab->fallbackPopUp();
        // onSelect returns whether the choice was taken. A blank id is a real choice: it clears
        // the default in one pop-up and returns to the automatic fallback in the other.
        EXPECT_TRUE(defaults.onSelect(""));
        EXPECT_TRUE(defaults.onSelect("CM-b"));
        EXPECT_TRUE(fallback.onSelect(""));
        EXPECT_TRUE(fallback.onSelect("CM-c"));
        EXPECT_EQ(f.library->calls, (std::vector<std::string>{"clearPreferredSessionModel", "selectPreferredSessionModel CM-b",
                                                               "useAutomaticFallbackModel", "selectFallbackModel CM-c"}));
        // Emptied so that the refusals below can be checked as no call at all.
        f.library->calls.clear();

        // CM-a goes; the pop-ups are built again, and a late choice of it is not taken.
        f.library->setState("CM-a", LocalModelState::notInstalled());
        defaults = f.tab->defaultPopUp();
        fallback = f.tab->fallbackPopUp();
        // The ids are checked against the pop-up's own list first, so a model that has gone, or
        // was never there, is turned down without asking the library and without an error message.
        EXPECT_FALSE(defaults.onSelect("CM-a"));
        EXPECT_FALSE(fallback.onSelect("CM-a"));
        EXPECT_FALSE(defaults.onSelect("CM-unknown"));
        EXPECT_TRUE(f.library->calls.empty());
        EXPECT_EQ(f.model->errorMessage(), std::nullopt);

        // The library refuses a Fallback: not taken, and the workspace says why.
        f.library->acceptsFallback = false;
        // CM-b is listed, so this time the library is asked and the call is recorded. The refusal
        // comes from the library, and only this kind sets the workspace's error message.
        EXPECT_FALSE(fallback.onSelect("CM-b"));
        EXPECT_EQ(f.library->calls, (std::vector<std::string>{"selectFallbackModel CM-b"}));
        EXPECT_EQ(f.model->errorMessage(), std::string(Presentation::fallbackRefusedMessage));
    });
}

TEST(InstalledModelsPresentation, SummaryRowsInEnglish) {
    TabFixture f;
    CuratedModel full = catalogueTestModel("CM-a", "Alpha");
    full.role = CuratedModel::Role::protectedFallback;
    full.maximumOutputTokens = 8192;
    full.maximumOutputTokensIsEstimated = true;
    // 1 GiB and half a GiB read as "1.5 GiB"; the negative size leaves no trace in the text.
    full.files = {{"a", GiB, ""}, {"b", GiB / 2, ""}, {"c", -5, ""}};
    full.runtimeProfile->requiredBytes = 4 * GiB;
    // The measured copy below keeps this id and still reads "Measured", so the id alone does not
    // decide the label.
    full.runtimeProfile->evidenceID = "KORVEL-PROVISIONAL-x";
    CuratedModel measured = full;
    measured.runtimeProfile->measurementState = CuratedModelRuntimeProfile::MeasurementState::measured;
    measured.runtimeProfile->observedLoadedIdleBytes = 3 * GiB;
    measured.runtimeProfile->transientRequestAllowanceBytes = GiB / 2;
    CuratedModel bare = catalogueTestModel("CM-b", "Beta");
    bare.role = CuratedModel::Role::advanced;
    bare.contextWindowTokens.reset();
    // Without a runtime profile the summary ends after the five basic rows.
    bare.runtimeProfile.reset();
    bare.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text};
    CuratedModel beyond = bare;
    beyond.runtimeProfile = CuratedModelRuntimeProfile{};
    // An envelope this large gets no recommendation, which is a different case from having no
    // profile.
    beyond.runtimeProfile->requiredBytes = 200 * static_cast<std::uint64_t>(GiB);

    // summary works on the model it is handed, so these altered copies need not be put into the
    // library.
    const auto rows = [&](const CuratedModel& m) { return f.onMain([&] { return f.tab->summary(m, "en_US").rows; }); };
    using Rows = std::vector<Presentation::Row>;
    EXPECT_EQ(rows(full), (Rows{{"Profile", "Lightweight fallback"},
                                {"Supported input", "Text, Images"},
                                {"Context window", "131,072 tokens"},
                                {"Maximum output", "8,192 tokens (estimated)"},
                                {"Installed model files", "1.5 GiB exact manifest"},
                                {"Admission envelope", "4.0 GiB (Provisional)"},
                                {"Observed loaded idle", "Not measured"},
                                {"Envelope-derived baseline", "16 GiB system \u00b7 6 GiB Local budget"},
                                {"Additional transient allowance", "2.0 GiB"}}));
    const Rows measuredRows = rows(measured);
    // Stops the test if rows are missing, since the lines below index up to 8.
    ASSERT_EQ(measuredRows.size(), 9u);
    EXPECT_EQ(measuredRows[5].value, "4.0 GiB (Measured)");
    EXPECT_EQ(measuredRows[6].value, "3.0 GiB current-host evidence");
    // The budget agrees with envelope plus transient allowance in whole GiB. The first model has 4
    // + 2 = 6; this one has 4 + 0.5 = 4.5, shown as 5.
    EXPECT_EQ(measuredRows[7].value, "16 GiB system \u00b7 5 GiB Local budget");
    EXPECT_EQ(measuredRows[8].value, "0.5 GiB");
    // No profile: neither group. No recommendation: the envelope rows only.
    EXPECT_EQ(rows(bare), (Rows{{"Profile", "Advanced"},
                                {"Supported input", "Text"},
                                {"Context window", "Not independently established"},
                                {"Maximum output", "Not independently established"},
                                {"Installed model files", "4.0 GiB exact manifest"}}));
    // Five basic rows plus the envelope and the observed idle. The baseline and allowance rows are
    // left out, where a full summary has nine.
    EXPECT_EQ(rows(beyond).size(), 7u);

    EXPECT_EQ(Presentation::profileName(CuratedModel::Role::general), "General purpose");
    EXPECT_EQ(Presentation::profileName(CuratedModel::Role::alternativeGeneral), "Alternative general purpose");
    CuratedModel huge = bare;
    // The sum must stop at the largest 64-bit value when 1 is added, since signed overflow is
    // undefined. The final -1 must then be skipped; counting it would give one less than the
    // expected maximum.
    huge.files = {{"a", std::numeric_limits<std::int64_t>::max(), ""}, {"b", 1, ""}, {"c", -1, ""}};
    EXPECT_EQ(Presentation::installedFileBytes(huge), std::numeric_limits<std::int64_t>::max());
}

TEST(InstalledModelsPresentation, ActionsWaitForMaintenanceAndAnOperation) {
    TabFixture f;
    // With one model disabled, the checks cover an Enable action as well as the Disable ones.
    f.onMain([&] { f.library->disabledModelIDsValue.set({"CM-c"}); });
    // Returns false as soon as one action of one model is open. An empty list would give true, so
    // the first check, which expects false, also proves that there are rows to look at.
    const auto allDisabled = [&] {
        for (const auto& s : f.onMain([&] { return f.tab->summaries("en_US"); })) {
            if (s.availability.isEnabled || s.remove.isEnabled) return false;
        }
        return true;
    };
    EXPECT_FALSE(allDisabled());
    int before = f.redraws;
    f.onMain([&] { f.model->isSessionStoreLoaded.set(false); });
    EXPECT_TRUE(allDisabled());
    EXPECT_GT(f.redraws, before);
    f.onMain([&] { f.model->isSessionStoreLoaded.set(true); });
    EXPECT_FALSE(allDisabled());
    before = f.redraws;
    // An operation on CM-b closes the actions of all three models, not just its own.
    f.onMain([&] { f.library->operationModelIDValue.set("CM-b"); });
    EXPECT_TRUE(allDisabled());
    EXPECT_GT(f.redraws, before);
}

TEST(InstalledModelsPresentation, RemovalAwaitsConfirmation) {
    TabFixture f;
    CuratedModel model = catalogueTestModel("CM-a", "Alpha");
    // The prompt takes its size from the model passed in, here 1 GiB plus half a GiB, and not from
    // the library's entry for CM-a.
    model.files = {{"a", GiB, ""}, {"b", GiB / 2, ""}, {"c", -5, ""}};
    f.onMain([&] {
        const int before = f.redraws;
        f.tab->requestRemoval(model);
        EXPECT_GT(f.redraws, before);
        ASSERT_TRUE(f.tab->pendingRemoval());
        EXPECT_EQ(f.tab->removalButtons(), (std::vector<std::string>{"Remove Alpha", "Cancel"}));
        EXPECT_EQ(f.tab->removalMessage(model, "en_US"),
                  "KORVEL will delete only its managed 1.5 GiB exact installation. Sessions and model licence acknowledgements are preserved.");
        // The 44 characters end just after "GiB ". The locale changes the decimal sign and leaves
        // the words in English.
        EXPECT_EQ(f.tab->removalMessage(model, "de_DE").substr(0, 44), "KORVEL will delete only its managed 1,5 GiB ");
        f.tab->dismissRemoval();
        EXPECT_FALSE(f.tab->pendingRemoval());
        // With nothing pending, confirming does nothing, so a confirmation that arrives after a
        // dismissal removes no files.
        f.tab->confirmRemoval();
        EXPECT_TRUE(f.workspaceCalls.empty());
        f.tab->requestRemoval(model);
        // The model comes from the earlier request. Confirming sends one call and clears the
        // request.
        f.tab->confirmRemoval();
        EXPECT_FALSE(f.tab->pendingRemoval());
    });
    EXPECT_EQ(f.workspaceCalls, (std::vector<std::string>{"removeManagedLocalModel CM-a"}));
}

}  // namespace
