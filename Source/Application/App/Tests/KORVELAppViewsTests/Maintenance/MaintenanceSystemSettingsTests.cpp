/*
 * Checks how the maintenance page captures System Settings into a snapshot, turns a snapshot into
 * a restore plan, and applies that plan. Most tests take a snapshot from the page, edit a few
 * fields, prepare a plan and apply it. They then read the results back from the defaults, the
 * appearance, the reader and the library's list of recorded calls. Comparing the settings file's
 * bytes before and after shows that captures and refused applies write nothing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "Maintenance/MaintenanceBackupFixture.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Unsigned 64-bit on purpose: 64 * GiB is 2 to the power 36, which does not fit in 32 bits.
constexpr std::uint64_t GiB = 1ULL << 30;

// Binary mode keeps line endings as they are, so equal strings mean equal bytes. A file that
// cannot be opened reads as an empty string.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page model over a workspace on a 64 GiB computer with two installed catalogue models, with
// every place System Settings live in one user-defaults file.
struct SettingsFixture : BackupFixture {
    // The base class is built first, so its folder is ready for this initialiser.
    std::filesystem::path settingsFile = folder / "settings.json";

    // Both models are installed and acknowledged before make() runs. Restores can therefore name
    // model-b as available, while an ID outside this catalogue, such as model-z, counts as
    // missing.
    SettingsFixture() {
        CuratedModelCatalogue catalogue;
        catalogue.models = {catalogueTestModel("model-a", "Model A"), catalogueTestModel("model-b", "Model B")};
        library->catalogueValue = catalogue;
        library->installed = {"model-a", "model-b"};
        library->acknowledged = {"model-a", "model-b"};
        make();
    }

    // Runs the apply to its end; its error, if any, as the description.
    std::variant<std::vector<std::string>, std::string> apply(const SystemSettingsRestorePlan& plan, bool confirm = true, bool keepDefault = false,
                                                              bool keepFallback = false) {
        // Polls for at most 300 rounds of 5 ms, about 1.5 s. qWait keeps the event loop running
        // meanwhile, so work queued for this thread can go on; a plain sleep would hold it up.
        auto outcome = start(executor, page->applySystemSettingsRestore(plan, confirm, keepDefault, keepFallback));
        for (int i = 0; i < 300 && !outcome.isDecided(); ++i) QTest::qWait(5);
        try {
            // Gives the warnings on success or rethrows the failure. The two error types caught
            // here become the string alternative; any other exception leaves the helper and fails
            // the test.
            return outcome.wait();
        } catch (const KORVELBackupError& error) {
            return error.description();
        } catch (const KORVELMaintenanceError& error) {
            return error.description();
        }
    }
};

// Expected texts are built through the error type itself, so the tests state only the reason and
// not the wording around it.
std::string invalidManifest(const std::string& reason) { return KORVELBackupError::invalidManifest(reason).description(); }

}  // namespace

TEST(MaintenanceSystemSettings, TheCaptureReadsEverySettingAndWritesNothing) {
    SettingsFixture f;
    f.appearance.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    f.library->disabled = {"model-b", "model-a"};
    // Read after the setup changes above, so the comparison covers the capture alone.
    const std::string before = fileText(f.settingsFile);
    KORVELSystemSettingsSnapshot snapshot = f.page->systemSettingsSnapshot();
    EXPECT_EQ(fileText(f.settingsFile), before);
    EXPECT_EQ(snapshot.appearance, "Dark");
    EXPECT_EQ(snapshot.interfaceSkinID, "tech-dark");
    // Disabled as b then a, captured as a then b: the list has a fixed order.
    EXPECT_EQ(snapshot.disabledModelIDs, (std::vector<std::string>{"model-a", "model-b"}));
    EXPECT_EQ(snapshot.userFriendlyName, std::optional<std::string>(""));
    // A limit never stored is the one this computer resolves; the flags never stored are off.
    EXPECT_EQ(snapshot.localMemoryGiB, LocalMemoryBudgetPolicy::resolvedGiB(std::nullopt, 64 * GiB));
    EXPECT_FALSE(snapshot.separatesModelReasoning);
    EXPECT_EQ(snapshot.nemotronThinkingEnabled, std::optional<bool>(false));
    EXPECT_EQ(snapshot.manualMaximumOutputTokens, 0);
    // A new snapshot describes the companion through its configuration and leaves these three
    // older fields unset.
    EXPECT_FALSE(snapshot.companionDressColourID || snapshot.companionTarinOutfitID || snapshot.showsSidebarCompanion);
    ASSERT_TRUE(snapshot.companionConfiguration);
    EXPECT_EQ(snapshot.launchDestinationID, std::optional<std::string>("sessionWindow"));
    EXPECT_EQ(snapshot.privateModeEnabled, std::optional<bool>(false));
    EXPECT_NO_THROW(snapshot.validate());
    KORVELSystemSettingsSnapshot decoded;
    fromJSON(toJSON(snapshot), decoded);
    EXPECT_EQ(decoded, snapshot);

    f.appearance.setInterfaceSkin(KORVELInterfaceSkin::techLight);
    // A stored limit is captured as it stands, in place of the resolved one.
    f.defaults->setInteger("maxMemoryLocalGB", 24);
    // The capture trims the ends and reduces each inner run of spaces to one.
    f.defaults->setText("korvel.tessary.personalisation.userFriendlyName", "  Ada   Lovelace ");
    snapshot = f.page->systemSettingsSnapshot();
    EXPECT_EQ(snapshot.appearance, "Light");
    EXPECT_EQ(snapshot.interfaceSkinID, "tech-light");
    EXPECT_EQ(snapshot.localMemoryGiB, 24);
    EXPECT_EQ(snapshot.userFriendlyName, std::optional<std::string>("Ada Lovelace"));
}

TEST(MaintenanceSystemSettings, RefusalsComeBeforeAnyWrite) {
    SettingsFixture f;
    KORVELSystemSettingsSnapshot saved = f.page->systemSettingsSnapshot();
    // More than the 64 GiB computer has. Preparing does not refuse it but yields a plan with one
    // warning, which the next case needs.
    saved.localMemoryGiB = 200;
    const SystemSettingsRestorePlan plan = f.page->prepareSystemSettingsRestore(saved);
    ASSERT_EQ(plan.warnings.size(), 1u);
    const std::string before = fileText(f.settingsFile);

    // A plan carries the warnings that were shown for review. Once they are cleared it no longer
    // matches the settings it describes, and the apply is refused even though it is confirmed.
    SystemSettingsRestorePlan changed = plan;
    changed.warnings.clear();
    EXPECT_EQ(std::get<std::string>(f.apply(changed)),
              invalidManifest("Settings restore options changed. Review the selection again before applying settings."));
    EXPECT_EQ(std::get<std::string>(f.apply(plan, false)), invalidManifest("Confirm the changes before applying System Settings."));
    // One entry in this map is enough to count as a running generation. It is emptied again
    // afterwards so that it cannot be the reason for the Voice Chat refusal.
    f.model->generationRequestIDsBySession.modify([](auto& map) { map[UUID::random()] = UUID::random(); });
    EXPECT_EQ(std::get<std::string>(f.apply(plan)),
              "Wait for the current Local model operation or factory reset to finish before starting another reset.");
    f.model->generationRequestIDsBySession.set({});
    // A Voice Chat opened after the review.
    f.companion->callOpen = true;
    EXPECT_EQ(std::get<std::string>(f.apply(plan)), invalidManifest("End the current Voice Chat before restoring Companion configurations."));
    f.companion->callOpen = false;
    // One comparison at the end covers all four refusals, and the empty call list shows that the
    // library was not touched either.
    EXPECT_EQ(fileText(f.settingsFile), before);
    EXPECT_TRUE(f.library->managementCalls.empty());
}

TEST(MaintenanceSystemSettings, ApplyWritesEverySettingAndClearsOrKeepsMissingRoles) {
    SettingsFixture f;
    KORVELSystemSettingsSnapshot saved = f.page->systemSettingsSnapshot();
    // Skin and appearance change together, as the pair that a capture of this skin produces.
    saved.interfaceSkinID = "tech-dark";
    saved.appearance = "Dark";
    saved.fontSizeID = "large";
    saved.localMemoryGiB = 16;
    saved.manualMaximumOutputTokens = 2048;
    saved.separatesModelReasoning = true;
    saved.readerVoiceIdentifier = "voice.gone";
    saved.readerRate = 0.6F;
    // Not in the catalogue, so the Default role is reported missing, while model-b is installed
    // and the fallback is not.
    saved.preferredModelID = "model-z";
    saved.fallbackModelID = "model-b";
    saved.launchDestinationID = "companion";
    saved.userFriendlyName = "Ada";
    saved.privateModeEnabled = true;
    saved.automaticModelCaching = false;
    saved.automaticallyResumesInterruptedDownloads = false;
    const SystemSettingsRestorePlan plan = f.page->prepareSystemSettingsRestore(saved);
    EXPECT_TRUE(plan.missingDefault);
    EXPECT_FALSE(plan.missingFallback);
    const auto result = f.apply(plan);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<std::vector<std::string>>(result), plan.warnings);
    // Caching follows as the workspace's own model-management operation.
    ASSERT_GE(f.library->managementCalls.size(), 2u);
    // The dash stands for the Default: model-z is missing and keepDefault is off, so the role is
    // cleared. The fallback model-b follows it, and the download switch comes only after the
    // roles.
    EXPECT_EQ(f.library->managementCalls[0], "restoreModelPreferences - model-b");
    EXPECT_EQ(f.library->managementCalls[1], "setAutomaticallyResumesInterruptedDownloads off");
    EXPECT_EQ(f.appearance.interfaceSkin(), KORVELInterfaceSkin::techDark);
    EXPECT_EQ(f.appearance.fontSize(), KORVELFontSize::large);
    EXPECT_EQ(f.defaults->integer("maxMemoryLocalGB"), std::optional<std::int64_t>(16));
    // The page's own draft has to follow the restored limit, not just the stored value.
    EXPECT_EQ(f.page->memoryLimitDraft(), "16");
    EXPECT_EQ(f.defaults->integer("advanced.manualMaximumOutputTokens"), std::optional<std::int64_t>(2048));
    EXPECT_EQ(f.defaults->boolean("advanced.separateModelReasoning"), std::optional<bool>(true));
    EXPECT_EQ(f.defaults->text("korvel.tessary.personalisation.userFriendlyName"), std::optional<std::string>("Ada"));
    EXPECT_EQ(f.launch.destination(), KORVELLaunchDestination::companion);
    EXPECT_EQ(f.reader.selectedVoiceIdentifier(), "voice.gone");
    EXPECT_FLOAT_EQ(f.reader.rate(), 0.6F);
    EXPECT_TRUE(f.privateMode->enabled);
    EXPECT_EQ(f.setup.state().preservesRestoredModelRoles, std::optional<bool>(true));

    // The current Default kept when asked and eligible.
    f.library->managementCalls.clear();
    // Set before the plan is prepared below. With keepDefault on, model-a fills the place where
    // the first apply had a dash; the calls were cleared, so front() belongs to this second apply.
    f.library->preferred = catalogueTestModel("model-a", "Model A");
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(f.apply(f.page->prepareSystemSettingsRestore(saved), true, true)));
    EXPECT_EQ(f.library->managementCalls.front(), "restoreModelPreferences model-a model-b");
}

TEST(MaintenanceSystemSettings, AnOlderBackupRestoresTheLegacyCompanionLooks) {
    SettingsFixture f;
    KORVELSystemSettingsSnapshot saved = f.page->systemSettingsSnapshot();
    // Without a configuration the three older fields decide the looks: pink goes to oska's dress,
    // white to tarin's outfit, and the sidebar switch is turned on.
    saved.companionConfiguration.reset();
    saved.companionDressColourID = "pink";
    saved.companionTarinOutfitID = "white";
    saved.showsSidebarCompanion = true;
    const auto result = f.apply(f.page->prepareSystemSettingsRestore(saved));
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << std::get<std::string>(result);
    CompanionPreferences& preferences = f.companion->ownPreferences;
    EXPECT_EQ(preferences.dressColour(KORVELCompanionCharacter::oska), CompanionDressColour::pink);
    EXPECT_EQ(preferences.tarinOutfit(KORVELCompanionCharacter::tarin), CompanionTarinOutfit::white);
    EXPECT_TRUE(preferences.showsSidebarCompanion());
}

TEST(MaintenanceSystemSettings, AFailingWriterPutsTheMemoryLimitBack) {
    SettingsFixture f;
    // Stored explicitly, so there is a known earlier value to return to when the restore to 16
    // fails.
    f.defaults->setInteger("maxMemoryLocalGB", 8);
    KORVELSystemSettingsSnapshot saved = f.page->systemSettingsSnapshot();
    saved.localMemoryGiB = 16;
    saved.interfaceSkinID = "tech-dark";
    saved.appearance = "Dark";
    // Makes the reader's step of the apply fail. Its message must come out of apply() unchanged,
    // not replaced by a general one.
    f.reader.replaceError = std::make_exception_ptr(KORVELBackupError::invalidManifest("profiles refused"));
    EXPECT_EQ(std::get<std::string>(f.apply(f.page->prepareSystemSettingsRestore(saved))), invalidManifest("profiles refused"));
    EXPECT_EQ(f.defaults->integer("maxMemoryLocalGB"), std::optional<std::int64_t>(8));
    // The skin must still be the standard one after the failure, whether its step was undone or
    // never reached; the test does not tell the two apart.
    EXPECT_EQ(f.appearance.interfaceSkin(), KORVELInterfaceSkin::standard);
}
