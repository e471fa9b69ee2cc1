/*
 * Checks how saved system settings are turned into a restore plan for the computer at hand. A test
 * builds a snapshot and a context with memory, models, voices and connections, then compares the
 * resulting plan or its warnings. Settings that do not fit lead to an adjusted value or a warning,
 * while an invalid snapshot or an open Voice Chat makes the preparation throw. The texts are
 * compared whole and in order, so a change in wording or sequence shows up here.
 */
#include <gtest/gtest.h>

#include "Application/Maintenance/SystemSettingsRestorePlan.h"
#include "Foundation/KORVELBackupError.h"
#include "Support/CatalogueModelFixture.h"
#include "Support/WorkspaceDoubles.h"

using namespace korvel;
using namespace korvel::test;

namespace {

constexpr std::uint64_t GiB = 1ULL << 30;

// Settings saved at 16 GiB with nothing else that could need an adjustment.
KORVELSystemSettingsSnapshot savedSettings() {
    KORVELSystemSettingsSnapshot snapshot;
    snapshot.localMemoryGiB = 16;
    return snapshot;
}

// A computer on which little stands in the way: 64 GiB of memory and all terms accepted. Both
// models are known to the catalogue but neither is installed, so a test that needs an eligible
// model has to add it.
SystemSettingsRestoreContext computer(std::uint64_t memory = 64 * GiB) {
    SystemSettingsRestoreContext context;
    context.physicalMemoryBytes = memory;
    context.catalogue = CuratedModelCatalogue{};
    context.catalogue->models = {catalogueTestModel("model-a", "Model A"), catalogueTestModel("model-b", "Model B")};
    context.hasAcceptedAcknowledgement = [](const CuratedModel&) { return true; };
    return context;
}

std::string invalidManifest(const std::string& reason) { return KORVELBackupError::invalidManifest(reason).description(); }

// Turns the outcome into text: empty when the plan could be made, otherwise the description of the
// error. Exceptions of other types are not caught and fail the test.
std::string refusal(const KORVELSystemSettingsSnapshot& snapshot, const SystemSettingsRestoreContext& context) {
    try {
        (void)prepareSystemSettingsRestore(snapshot, context);
    } catch (const KORVELBackupError& error) {
        return error.description();
    }
    return "";
}

// One entry for each of the three characters, with no voice or model chosen. The tests rely on the
// positions: 0 appears as NYLA in the warnings, 1 as KORVEL and 2 as TARIN.
KORVELCompanionSettingsSnapshot companions() {
    KORVELCompanionSettingsSnapshot configuration;
    for (const KORVELCompanionCharacter character : {KORVELCompanionCharacter::oska, KORVELCompanionCharacter::korvel, KORVELCompanionCharacter::tarin}) {
        KORVELCompanionSettingsSnapshot::CharacterConfiguration entry;
        entry.character = character;
        configuration.characters.push_back(entry);
    }
    return configuration;
}

}  // namespace

// The rows agree with one rule: whole GiB of memory less 4, kept between 4 and 120. With 64 GiB a
// saved 200 becomes 60, and a saved 16 stays 16. A value that is changed brings exactly one
// warning.
TEST(SystemSettingsRestorePlan, TheMemoryLimitIsFittedToThisComputer) {
    struct Case {
        std::uint64_t physical;
        std::int64_t saved;
        std::int64_t applied;
    };
    // A tenth of a GiB below 124 counts as 123, which gives 119 where the full 124 gives 120. At
    // 128 GiB the upper bound of 120 holds, and at 8 GiB or a little less the result is 4. A saved
    // 3 is raised to 4.
    const std::vector<Case> cases{
        {8 * GiB - GiB / 10, 32, 4}, {8 * GiB, 16, 4},           {64 * GiB, 200, 60}, {124 * GiB - GiB / 10, 200, 119},
        {124 * GiB, 200, 120},       {128 * GiB, 200, 120},      {64 * GiB, 3, 4},    {64 * GiB, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.physical) + " " + std::to_string(c.saved));
        KORVELSystemSettingsSnapshot snapshot = savedSettings();
        snapshot.localMemoryGiB = c.saved;
        const SystemSettingsRestorePlan plan = prepareSystemSettingsRestore(snapshot, computer(c.physical));
        EXPECT_EQ(plan.memoryGiB, c.applied);
        // The plan keeps the snapshot as it was saved. The fitted limit stands beside it and does
        // not overwrite the saved value.
        EXPECT_EQ(plan.snapshot, snapshot);
        if (c.applied == c.saved) {
            EXPECT_TRUE(plan.warnings.empty());
        } else {
            // The same text is used when the limit goes up, so a saved 3 GiB is reported as 4 GiB
            // restored.
            EXPECT_EQ(plan.warnings, std::vector<std::string>{"This computer supports restoring " + std::to_string(c.applied) +
                                                              " GiB of the saved " + std::to_string(c.saved) + " GiB Local memory limit."});
        }
    }
}

// A role is kept only if its model will be usable after the restore. The steps change one
// condition at a time on a shared context, so their order matters and changes are undone where the
// next step needs them gone.
TEST(SystemSettingsRestorePlan, RolesAndDisabledModelsCountOnlyEligibleModels) {
    SystemSettingsRestoreContext context = computer();
    context.installedModels = {catalogueTestModel("model-a", "Model A")};

    // A Default installed but disabled by the same snapshot is missing.
    KORVELSystemSettingsSnapshot snapshot = savedSettings();
    snapshot.preferredModelID = "model-a";
    // The disabled identifier belongs to an installed model, so it brings no warning itself. Only
    // the Default, which it makes unusable, is reported.
    snapshot.disabledModelIDs = {"model-a"};
    SystemSettingsRestorePlan plan = prepareSystemSettingsRestore(snapshot, context);
    EXPECT_TRUE(plan.missingDefault);
    EXPECT_EQ(plan.warnings, std::vector<std::string>{"The saved Default (Model A) is unavailable with this selection."});

    // A Fallback without runtime profile, or without accepted terms, is missing.
    snapshot = savedSettings();
    snapshot.fallbackModelID = "model-a";
    // The counterpart to the failures below: the same model is accepted as long as its terms are
    // accepted and its runtime profile is present.
    EXPECT_FALSE(prepareSystemSettingsRestore(snapshot, context).missingFallback);
    context.hasAcceptedAcknowledgement = [](const CuratedModel&) { return false; };
    plan = prepareSystemSettingsRestore(snapshot, context);
    EXPECT_TRUE(plan.missingFallback);
    EXPECT_EQ(plan.warnings, std::vector<std::string>{"The saved Fallback (Model A) is unavailable or ineligible with this selection."});
    // Acceptance is restored first, so that the missing runtime profile is the only reason left
    // for the next failure.
    context.hasAcceptedAcknowledgement = [](const CuratedModel&) { return true; };
    context.installedModels[0].runtimeProfile.reset();
    EXPECT_TRUE(prepareSystemSettingsRestore(snapshot, context).missingFallback);

    // A planned model with a pinned revision counts, one without does not; an unknown id is its
    // own name.
    context.installedModels.clear();
    CuratedModel planned = catalogueTestModel("model-b", "Model B");
    context.plannedModels = {planned};
    snapshot = savedSettings();
    snapshot.preferredModelID = "model-b";
    EXPECT_FALSE(prepareSystemSettingsRestore(snapshot, context).missingDefault);
    context.plannedModels[0].revision.reset();
    EXPECT_TRUE(prepareSystemSettingsRestore(snapshot, context).missingDefault);
    // The catalogue has no name for this identifier, so the warning shows the identifier itself in
    // the place of the name.
    snapshot.preferredModelID = "model-z";
    EXPECT_EQ(prepareSystemSettingsRestore(snapshot, context).warnings,
              std::vector<std::string>{"The saved Default (model-z) is unavailable with this selection."});

    // Two disabled identifiers of no eligible model: one warning.
    snapshot = savedSettings();
    snapshot.disabledModelIDs = {"model-y", "model-z"};
    EXPECT_EQ(prepareSystemSettingsRestore(snapshot, context).warnings,
              std::vector<std::string>{"Disabled status can be restored only for models that will be installed."});
}

// No saved voice and a voice that exists both pass without a word. The last step makes the chosen
// voice and the voice of a profile unavailable, which gives two separate warnings.
TEST(SystemSettingsRestorePlan, ReaderVoicesAndProfiles) {
    SystemSettingsRestoreContext context = computer();
    context.voices = {ReaderVoice{"voice.en", "English", "en-US", ReaderVoiceQuality::standard}};
    KORVELSystemSettingsSnapshot snapshot = savedSettings();
    EXPECT_TRUE(prepareSystemSettingsRestore(snapshot, context).warnings.empty());
    snapshot.readerVoiceIdentifier = "voice.en";
    EXPECT_TRUE(prepareSystemSettingsRestore(snapshot, context).warnings.empty());
    snapshot.readerVoiceIdentifier = "voice.gone";
    ReaderVoiceProfile profile;
    profile.id = UUID::random();
    profile.name = "Evening";
    // This differs from the missing main voice, so the second warning comes from the profile's own
    // voice.
    profile.voiceIdentifier = "voice.elsewhere";
    snapshot.readerVoiceProfiles = std::vector<ReaderVoiceProfile>{profile};
    EXPECT_EQ(prepareSystemSettingsRestore(snapshot, context).warnings,
              (std::vector<std::string>{
                  "The saved Reader voice is unavailable on this computer. KORVEL will use a voice available on this computer.",
                  "Some saved Voice Profiles use voices unavailable on this computer. Their saved voice selections will be kept."}));
}

// The same configuration is judged with Private Mode off and then on. Within a character the voice
// comes before the model, and the characters follow in stored order.
TEST(SystemSettingsRestorePlan, CompanionWarningsNameEachCharacterInStoredOrder) {
    using Character = KORVELCompanionCharacter;
    FakeProviders providers;
    ProviderConnection disabled;
    // Both connections offer the same model. Only the enabled flag differs, so it alone decides
    // whether the choice can be used while Private Mode is off.
    disabled.enabled = false;
    disabled.models = {ProviderModelChoice{"gpt-large", true}};
    providers.connections[disabled.id] = disabled;
    ProviderConnection open;
    open.enabled = true;
    open.models = {ProviderModelChoice{"gpt-large", true}};
    providers.connections[open.id] = open;

    const CuratedModel installed = catalogueTestModel("model-a", "Model A");
    KORVELCompanionSettingsSnapshot configuration = companions();
    configuration.characters[0].voiceProfileID = UUID::random();
    // The model is installed, but with another revision. A Local choice is tied to its exact
    // revision, so a matching model identifier is not enough.
    configuration.characters[0].modelChoice = CompanionModelChoice::local("model-a", "other-revision");
    configuration.characters[1].modelChoice = CompanionModelChoice::provider(open.id, "gpt-large");
    configuration.characters[2].modelChoice = CompanionModelChoice::provider(disabled.id, "gpt-large");

    // KORVEL is missing from this list because its connection is enabled and offers the model.
    EXPECT_EQ(companionRestoreWarnings(configuration, {}, {installed}, false, &providers),
              (std::vector<std::string>{"NYLA\u2019s assigned Voice Profile is missing. Reader settings will be used.",
                                        "NYLA\u2019s saved Local model revision is unavailable. Review the model in Companion settings.",
                                        "TARIN\u2019s saved Client model or connection is unavailable. Review the model in Companion settings."}));
    // Private Mode rules out Client models altogether, so KORVEL is now listed too although its
    // connection works. The advice also changes, from reviewing the model to the Local default
    // that will be used.
    EXPECT_EQ(companionRestoreWarnings(configuration, {}, {installed}, true, &providers),
              (std::vector<std::string>{
                  "NYLA\u2019s assigned Voice Profile is missing. Reader settings will be used.",
                  "NYLA\u2019s saved Local model revision is unavailable. Private Mode will use an available Local default.",
                  "KORVEL\u2019s Client model is unavailable in Private Mode. KORVEL will use an available Local default.",
                  "TARIN\u2019s Client model is unavailable in Private Mode. KORVEL will use an available Local default."}));
    // The exact revision installed and a known profile need nothing.
    configuration.characters[0].modelChoice = CompanionModelChoice::local("model-a", *installed.revision);
    ReaderVoiceProfile profile;
    // Only the identifier has to match for the assigned Voice Profile to count as present.
    profile.id = *configuration.characters[0].voiceProfileID;
    EXPECT_EQ(companionRestoreWarnings(configuration, {profile}, {installed}, false, &providers),
              std::vector<std::string>{"TARIN\u2019s saved Client model or connection is unavailable. Review the model in Companion settings."});
    (void)Character::oska;
}

// Combines the single problems in one snapshot to fix the order of the warnings: memory, Default,
// Fallback, disabled models, Reader voice, Voice Profiles, companions.
TEST(SystemSettingsRestorePlan, OnePlanListsEveryKindInOrderAndReadsTheCurrentPrivateMode) {
    FakeProviders providers;
    SystemSettingsRestoreContext context = computer(64 * GiB);
    context.connections = &providers;
    context.privateModeEnabled = true;
    KORVELSystemSettingsSnapshot snapshot = savedSettings();
    snapshot.localMemoryGiB = 200;
    // Both models are known to the catalogue but neither is installed nor planned. The warnings
    // can therefore use their names although the roles are missing.
    snapshot.preferredModelID = "model-a";
    snapshot.fallbackModelID = "model-b";
    // Only model-c is listed, so the Default and the Fallback are missing because nothing is
    // installed and not because they are disabled.
    snapshot.disabledModelIDs = {"model-c"};
    snapshot.readerVoiceIdentifier = "voice.gone";
    ReaderVoiceProfile profile;
    profile.id = UUID::random();
    profile.name = "Evening";
    profile.voiceIdentifier = "voice.gone";
    snapshot.readerVoiceProfiles = std::vector<ReaderVoiceProfile>{profile};
    snapshot.companionConfiguration = companions();
    snapshot.companionConfiguration->characters[1].modelChoice = CompanionModelChoice::provider(UUID::random(), "gpt-large");
    // No saved Private Mode: the current one (on) decides.
    snapshot.privateModeEnabled.reset();
    const SystemSettingsRestorePlan plan = prepareSystemSettingsRestore(snapshot, context);
    EXPECT_EQ(plan.warnings,
              (std::vector<std::string>{
                  "This computer supports restoring 60 GiB of the saved 200 GiB Local memory limit.",
                  "The saved Default (Model A) is unavailable with this selection.",
                  "The saved Fallback (Model B) is unavailable or ineligible with this selection.",
                  "Disabled status can be restored only for models that will be installed.",
                  "The saved Reader voice is unavailable on this computer. KORVEL will use a voice available on this computer.",
                  "Some saved Voice Profiles use voices unavailable on this computer. Their saved voice selections will be kept.",
                  "KORVEL\u2019s Client model is unavailable in Private Mode. KORVEL will use an available Local default."}));
    EXPECT_TRUE(plan.missingDefault);
    EXPECT_TRUE(plan.missingFallback);
    // A second plan from the same input must count as the same outcome, so preparing one leaves
    // nothing behind that would change the next.
    EXPECT_TRUE(plan.sameOutcome(prepareSystemSettingsRestore(snapshot, context)));
}

// An open call blocks a restore only when the snapshot would change the companions. The same
// context is accepted first without companion settings and refused once they are added.
TEST(SystemSettingsRestorePlan, AnOpenVoiceChatOrAnInvalidSnapshotRefuses) {
    SystemSettingsRestoreContext context = computer();
    context.isCallOpen = true;
    KORVELSystemSettingsSnapshot snapshot = savedSettings();
    EXPECT_EQ(refusal(snapshot, context), "");
    snapshot.companionConfiguration = companions();
    snapshot.readerVoiceProfiles = std::vector<ReaderVoiceProfile>{};
    EXPECT_EQ(refusal(snapshot, context), invalidManifest("End the current Voice Chat before restoring Companion configurations."));
    context.isCallOpen = false;
    // Nothing but the call has changed, so the refusal above was due to the open call and not to
    // the content of the snapshot.
    EXPECT_EQ(refusal(snapshot, context), "");
    // The snapshot's own validation comes first.
    snapshot.interfaceSkinID = "neon";
    EXPECT_NE(refusal(snapshot, context), "");
}
