/*
 * Checks the companion settings page: the texts and buttons its model derives from stored choices,
 * and the preferences kept beneath it. The page tests build a workspace, a settings companion and
 * a shortcut store, wire the page model over them, then change one of those inputs and read the
 * page again. Work on the page runs through the fixture's main(), apart from a few static texts
 * and the setup of the fake stores. The storage tests at the end skip the page and read and write
 * preferences directly over a defaults store.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Application/Settings/CompanionPageModel.h"
#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "Support/CatalogueModelFixture.h"
#include "Support/SettingsCompanion.h"
#include "Support/WorkspaceFixture.h"
#include "Support/TemporaryUserDefaults.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using C = KORVELCompanionCharacter;

// The page model over a loaded workspace whose library knows "m1" ("Model One"), a settings
// companion and a fresh shortcut store.
struct CompanionPage : WorkspaceFixture {
    SettingsCompanion companion;
    // Built from the defaults of the base fixture, which are ready because a base is constructed
    // before the members. The page comes after the companion and the shortcuts it is built over,
    // so it is destroyed before them.
    CompanionShortcutStore shortcuts{defaults};
    std::unique_ptr<CompanionPageModel> page;
    CuratedModel m1 = catalogueTestModel("m1", "Model One");

    // The catalogue goes in before makeLoaded(), so m1 is already there when the workspace loads.
    // The page comes last because it needs the loaded model.
    CompanionPage() {
        CuratedModelCatalogue catalogue;
        catalogue.models = {m1};
        localModels->catalogueValue = catalogue;
        makeLoaded();
        page = std::make_unique<CompanionPageModel>(*model, companion.settings, companion, shortcuts);
    }
    template <class F>
    auto main(F work) {
        return onMain(std::move(work));
    }
};

}  // namespace

TEST(CompanionPageModelTests, TheModelSummaryNamesTheResolvedChoiceOrSaysWhyThereIsNone) {
    // A random id that no case sets up as a connection, so a Client choice made with it has
    // nothing to resolve to.
    const UUID connection = UUID::random();
    struct Case {
        const char* name;
        std::optional<CompanionModelChoice> stored;
        bool installed;
        bool privateMode;
        std::string expected;
    };
    // Has to equal the revision m1 carries: the first and third cases differ only in this value,
    // and only the first resolves to "Model One". An unavailable choice is named by its id, "m1",
    // although the catalogue still holds the title.
    const std::string revision(40, 'a');
    const std::vector<Case> cases{
        {"installed Local choice", CompanionModelChoice::local("m1", revision), true, false, "Local \u00B7 Model One"},
        {"removed Local choice", CompanionModelChoice::local("m1", revision), false, false, "Unavailable \u00B7 Local \u00B7 m1"},
        {"Local choice at another revision", CompanionModelChoice::local("m1", "old"), true, false, "Unavailable \u00B7 Local \u00B7 m1"},
        {"Client choice no longer offered", CompanionModelChoice::provider(connection, "gpt-x"), true, false,
         "Unavailable \u00B7 Client \u00B7 gpt-x"},
        {"no choice", std::nullopt, true, false, "Choose a model"},
        {"Private Mode with nothing installed", CompanionModelChoice::provider(connection, "gpt-x"), false, true, "No Local model available"},
        {"Private Mode substitutes the installed model", CompanionModelChoice::provider(connection, "gpt-x"), true, true,
         "Local \u00B7 Model One"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps one case's stored choice and installed models from
        // reaching the next.
        CompanionPage fixture;
        if (c.installed) {
            // Installed models are listed by id, while preferred holds the whole model. Private
            // Mode takes its substitute from preferred, so the last case needs both lines to read
            // "Model One".
            fixture.localModels->installed = {"m1"};
            fixture.localModels->preferred = fixture.m1;
        }
        fixture.privateMode->enabled = c.privateMode;
        fixture.main([&] {
            fixture.companion.settings.setModelChoice(c.stored, C::oska);
            EXPECT_EQ(fixture.page->modelLine(C::oska), "Model: " + c.expected);
            // The other characters keep their own (empty) choice.
            EXPECT_EQ(fixture.page->companionModelSummary(C::korvel),
                      c.privateMode ? (c.installed ? "Local \u00B7 Model One" : "No Local model available") : "Choose a model");
        });
    }
}

TEST(CompanionPageModelTests, RowsTellTheShortcutTheDefaultAndTheDescriptions) {
    CompanionPage fixture;
    fixture.main([&] {
        EXPECT_EQ(fixture.page->shortcutLine(C::korvel), "Shortcut: Ctrl+Alt+0");
        EXPECT_EQ(fixture.page->shortcutLine(C::oska), "Shortcut: Ctrl+Alt+1");
        EXPECT_EQ(fixture.page->shortcutLine(C::tarin), "Shortcut: Ctrl+Alt+2");
        // Clearing is remembered as a setting of its own: the row reads "Not set" and does not
        // fall back to the initial Ctrl+Alt+1.
        fixture.shortcuts.set(std::nullopt, CompanionShortcutTarget::character(C::oska));
        EXPECT_EQ(fixture.page->shortcutLine(C::oska), "Shortcut: Not set");
        // The modifiers are given as command, shift, control but printed as Ctrl, Shift, Meta: the
        // text has a fixed order of its own, and command appears as Meta.
        fixture.shortcuts.set(CompanionShortcut{1, CompanionShortcut::command | CompanionShortcut::shift | CompanionShortcut::control, "S"},
                              CompanionShortcutTarget::character(C::tarin));
        EXPECT_EQ(fixture.page->shortcutLine(C::tarin), "Shortcut: Ctrl+Shift+Meta+S");
        fixture.shortcuts.set(CompanionShortcut::controlOption1, CompanionShortcutTarget::character(C::oska));
        EXPECT_EQ(fixture.page->shortcutLine(C::oska), "Shortcut: Ctrl+Alt+1");

        EXPECT_TRUE(fixture.page->isDefault(C::oska));
        // Choosing TARIN must also take the mark away from the earlier default, so both rows are
        // checked.
        fixture.companion.settings.setDefaultCharacter(C::tarin);
        EXPECT_FALSE(fixture.page->isDefault(C::oska));
        EXPECT_TRUE(fixture.page->isDefault(C::tarin));
        EXPECT_EQ(CompanionPageModel::description(C::oska), "A thoughtful, kind companion with a warm voice.");
    });
}

TEST(CompanionPageModelTests, ShowButtonsFollowTheDesktopCompanionTheStoreAndAttachmentPreparation) {
    CompanionPage fixture;
    fixture.main([&] {
        // Folds title and enabled state into one string per row, in catalog order, so a disabled
        // row reads like "Show TARIN (off)". C::oska is the row displayed as NYLA.
        const auto titles = [&] {
            std::vector<std::string> out;
            for (const C character : CompanionPageModel::catalog) {
                out.push_back(fixture.page->showButtonTitle(character) + (fixture.page->showButtonEnabled(character) ? "" : " (off)"));
            }
            return out;
        };
        // Off: every row offers its show button, even the stored character's.
        EXPECT_EQ(titles(), (std::vector<std::string>{"Show KORVEL", "Show NYLA", "Show TARIN"}));
        EXPECT_EQ(fixture.page->storeNotice(), std::nullopt);

        // NYLA shown while its attachments are prepared: only hiding NYLA is offered.
        fixture.companion.prepareAttachments(C::oska);
        EXPECT_EQ(titles(), (std::vector<std::string>{"Show KORVEL (off)", "Hide NYLA", "Show TARIN (off)"}));
        EXPECT_EQ(fixture.page->showButtonSymbol(C::oska), "eye.slash");
        EXPECT_EQ(fixture.page->showButtonSymbol(C::korvel), "eye");
        // Finishing the attachments only lifts the block on the other rows; NYLA stays shown and
        // keeps its Hide title.
        fixture.companion.finishAttachments();
        EXPECT_EQ(titles(), (std::vector<std::string>{"Show KORVEL", "Hide NYLA", "Show TARIN"}));

        // The store still loading: nothing, not even hiding.
        fixture.model->isSessionStoreLoaded.set(false);
        EXPECT_EQ(titles(), (std::vector<std::string>{"Show KORVEL (off)", "Hide NYLA (off)", "Show TARIN (off)"}));
        EXPECT_EQ(fixture.page->storeNotice(), "Wait for Session history to finish loading before opening a companion.");
    });
}

TEST(CompanionPageModelTests, ShowOrHideHidesTheShownCompanionAndAsksToShowAnyOther) {
    CompanionPage fixture;
    fixture.main([&] {
        // The companion has not been told to accept yet, so the request is recorded but nothing
        // becomes enabled. Asking to show and being shown are separate states.
        fixture.page->showOrHideCompanion(C::korvel);
        EXPECT_EQ(fixture.companion.calls, std::vector<std::string>{"show korvel"});
        EXPECT_FALSE(fixture.companion.settings.enabled());

        fixture.companion.accepts = true;
        fixture.page->showOrHideCompanion(C::oska);
        EXPECT_TRUE(fixture.page->isShown(C::oska));
        // The same call now hides, because this character is the one shown. The recorded "hide"
        // carries no character name, and the list still begins with the earlier request for
        // korvel.
        fixture.page->showOrHideCompanion(C::oska);
        EXPECT_EQ(fixture.companion.calls, (std::vector<std::string>{"show korvel", "show oska", "hide"}));
        EXPECT_FALSE(fixture.companion.settings.enabled());
    });
}

TEST(CompanionPageModelTests, SheetTextsFollowPrivateModeAndTheCharacter) {
    CompanionPage fixture;
    fixture.main([&] {
        EXPECT_EQ(fixture.page->modelCaption(C::oska),
                  "Choose an installed Local model or a saved Client model. The selection applies only to NYLA's conversation.");
        fixture.privateMode->enabled = true;
        EXPECT_EQ(fixture.page->modelCaption(C::oska),
                  "Private Mode uses an installed Local model. The default is selected automatically when needed.");
    });
    EXPECT_EQ(CompanionPageModel::reduceMotionNote(C::tarin), "Reduce Motion is enabled on this computer. TARIN uses a still pose.");
    // rfind with position 0 matches only at the start, so this is a prefix check and the rest of
    // the footer may change freely.
    EXPECT_EQ(CompanionPageModel::footer(C::oska).rfind("NYLA's artwork runs locally. Messages use the model selected above.", 0), 0U);
    EXPECT_EQ(CompanionPageModel::sizeTitle(CompanionSize::compact), "Compact");
}

TEST(CompanionPageModelTests, TheWorkspaceOffersEnabledInstalledModelsAndResolvesPrivateModeChoices) {
    CompanionPage fixture;
    CuratedModel blank = catalogueTestModel("m2", "No Revision");
    // A Local choice is made from an id and a revision, so a model without a revision is not
    // offered even when installed.
    blank.revision = std::nullopt;
    CuratedModel off = catalogueTestModel("m3", "Disabled");
    fixture.localModels->catalogueValue->models = {fixture.m1, blank, off};
    fixture.localModels->installed = {"m1", "m2", "m3"};
    fixture.localModels->disabled = {"m3"};
    fixture.main([&] {
        const std::vector<CompanionModelOption> options = fixture.model->companionModelOptions();
        // ASSERT stops the lambda here if the list is empty, before options[0] is read.
        ASSERT_EQ(options.size(), 1U);
        EXPECT_EQ(options[0].title, "Local \u00B7 Model One");
        EXPECT_EQ(options[0].kind, CompanionModelOption::Kind::local);

        const CompanionModelChoice client = CompanionModelChoice::provider(UUID::random(), "gpt-x");
        EXPECT_EQ(fixture.model->resolvedCompanionModelChoice(client), client);
        fixture.privateMode->enabled = true;
        // m1 is installed and enabled, yet the result stays empty until a preferred model is set.
        // After that, a Client choice and no choice at all both resolve to m1.
        EXPECT_EQ(fixture.model->resolvedCompanionModelChoice(client), std::nullopt);
        fixture.localModels->preferred = fixture.m1;
        EXPECT_EQ(fixture.model->resolvedCompanionModelChoice(client), CompanionModelChoice::local("m1", *fixture.m1.revision));
        EXPECT_EQ(fixture.model->resolvedCompanionModelChoice(std::nullopt), CompanionModelChoice::local("m1", *fixture.m1.revision));
    });
}

TEST(CompanionPreferencesStorage, TheCharacterTheDefaultAndTheSidebarFlagLiveInTheDefaults) {
    TemporaryFolder folder;
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    defaults->setText(CompanionPreferences::characterKey, "korvel");
    CompanionPreferences preferences(defaults, "en-US");
    EXPECT_EQ(preferences.character(), C::korvel);
    // No stored default: the character, written back.
    EXPECT_EQ(preferences.defaultCharacter(), C::korvel);
    // The read above has a side effect: with no default stored, it takes "korvel" from the
    // character key and saves it under the default key.
    EXPECT_EQ(defaults->text(CompanionPreferences::defaultCharacterKey), "korvel");
    EXPECT_FALSE(preferences.showsSidebarCompanion());

    preferences.setDefaultCharacter(C::tarin);
    preferences.setShowsSidebarCompanion(true);
    // The keys are spelled out here instead of using the constants, so renaming a stored key fails
    // the test.
    EXPECT_EQ(defaults->text("korvel.tessary.companion.defaultCharacter"), "tarin");
    EXPECT_EQ(defaults->boolean("korvel.tessary.companion.showsSidebarCompanion"), true);

    // A second object over the same store shows that the values come from the defaults and not
    // from the first object's memory.
    CompanionPreferences again(defaults, "en-US");
    EXPECT_EQ(again.defaultCharacter(), C::tarin);
    EXPECT_TRUE(again.showsSidebarCompanion());

    // Garbage reads as the defaults.
    defaults->setText(CompanionPreferences::characterKey, "nobody");
    defaults->setText(CompanionPreferences::defaultCharacterKey, "nobody");
    // The flag must be stored as a boolean; the integer 1 does not count as true.
    defaults->setInteger(CompanionPreferences::showsSidebarCompanionKey, 1);
    CompanionPreferences garbled(defaults, "en-US");
    EXPECT_EQ(garbled.character(), C::oska);
    EXPECT_EQ(garbled.defaultCharacter(), C::oska);
    EXPECT_FALSE(garbled.showsSidebarCompanion());
}

TEST(CompanionPreferencesStorage, SizeAndAnimationAreKeptPerCharacter) {
    CompanionPreferences preferences(test::temporaryUserDefaults(), "en-US");
    int heard = 0;
    auto subscription = preferences.changes().observe([&] { ++heard; });
    // These reads happen after the observer is attached, so the final count of 3 also shows that
    // reading announces nothing.
    EXPECT_EQ(preferences.size(C::oska), CompanionSize::standard);
    EXPECT_TRUE(preferences.animationsEnabled(C::oska));
    preferences.setSize(CompanionSize::large, C::oska);
    preferences.setAnimationsEnabled(false, C::korvel);
    preferences.setSize(CompanionSize::large, C::oska);
    // Every configuration write is heard, an unchanged one too.
    EXPECT_EQ(heard, 3);
    EXPECT_EQ(preferences.size(C::oska), CompanionSize::large);
    // Each character changed one setting, so the other's value is checked too: the large size must
    // not reach KORVEL, nor the stopped animation reach NYLA.
    EXPECT_EQ(preferences.size(C::korvel), CompanionSize::standard);
    EXPECT_FALSE(preferences.animationsEnabled(C::korvel));
    EXPECT_TRUE(preferences.animationsEnabled(C::oska));
}
