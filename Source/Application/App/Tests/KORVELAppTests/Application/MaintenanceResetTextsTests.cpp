/*
 * Pins the exact wording shown before a factory reset and before clearing data. For the reset,
 * factoryResetSelection() splits the installed models by the excluded ids, and the title, message
 * and folder check are all derived from that one selection. The clear texts are built from three
 * counts, the chosen kinds and whether an export comes first. Both tests run tables of cases, so a
 * change of wording has to be made here too.
 */
#include <gtest/gtest.h>

#include "Application/Maintenance/MaintenanceResetTexts.h"
#include "Support/CatalogueModelFixture.h"

namespace korvel {
namespace {

TEST(MaintenanceResetTexts, TheResetSplitsTheInstalledModelsAndNamesThem) {
    const std::vector<CuratedModel> installed{test::catalogueTestModel("a", "Model A"), test::catalogueTestModel("b", "Model B"),
                                              test::catalogueTestModel("c", "Model C")};
    // In each row the excluded ids are the models that will be removed without a backup. A folder
    // is needed as soon as settings or at least one model are backed up, so only the third row
    // does without.
    struct Case {
        const char* name;
        std::set<std::string> excluded;
        bool settings;
        bool needsFolder;
        std::string title;
        std::string message;
    };
    const std::string first = "KORVEL will reset preferences and remove all installed managed models.\n\nClient connections and their API keys will be kept.";
    const std::vector<Case> cases{
        {"two excluded, with settings", {"a", "c"}, true, true, "Reset and Remove 2 Unbacked Models",
         first + "\n\nSystem Settings will be backed up.\n\nModels to back up: Model B\n\nModels to remove without backup: Model A, Model C"},
        {"none excluded", {}, false, true, "Reset Settings and Managed Models", first + "\n\nModels to back up: Model A, Model B, Model C"},
        {"all excluded, no settings", {"a", "b", "c"}, false, false, "Reset and Remove 3 Unbacked Models",
         first + "\n\nModels to remove without backup: Model A, Model B, Model C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FactoryResetSelection selection = factoryResetSelection(installed, c.excluded, c.settings);
        EXPECT_EQ(factoryResetNeedsFolder(selection), c.needsFolder);
        // The ids cover both halves of the split: excluded models are still installed and will be
        // removed as well.
        EXPECT_EQ(selection.installedModelIDs(), (std::set<std::string>{"a", "b", "c"}));
        EXPECT_EQ(factoryResetActionTitle(selection), c.title);
        EXPECT_EQ(factoryResetConfirmationMessage(selection), c.message);
    }
    // Nothing installed and no settings: no folder, only the first two paragraphs.
    const FactoryResetSelection empty = factoryResetSelection({}, {}, false);
    EXPECT_FALSE(factoryResetNeedsFolder(empty));
    EXPECT_EQ(factoryResetActionTitle(empty), "Reset Settings and Managed Models");
    EXPECT_EQ(factoryResetConfirmationMessage(empty), first);
    // No selection at all differs from an empty one: the title is the same, but the message is
    // empty instead of holding the two opening paragraphs.
    EXPECT_EQ(factoryResetActionTitle(std::nullopt), "Reset Settings and Managed Models");
    EXPECT_EQ(factoryResetConfirmationMessage(std::nullopt), "");
}

TEST(MaintenanceResetTexts, TheClearScopeAndItsMessage) {
    // Three different numbers, in the order Notebooks, history, archived, so that a mix-up would
    // show in the text.
    const ClearScopeCounts counts{3, 5, 2};
    struct Case {
        KORVELBackupSelection selection;
        bool exportsFirst;
        std::string summary;
        std::string message;
    };
    // The flags of a selection follow the order of the counts: {true, false, true} names 3
    // Notebooks and 2 Archived Sessions and skips the 5. The second and third rows differ in the
    // export flag alone, which changes the first sentence of the message and leaves the summary as
    // it is.
    const std::vector<Case> cases{
        {{true, true, true}, true, "3 Notebooks \u00b7 5 History Sessions \u00b7 2 Archived Sessions",
         "A verified ZIP must be created first. 3 Notebooks \u00b7 5 History Sessions \u00b7 2 Archived Sessions will be cleared."},
        {{false, true, false}, true, "5 History Sessions", "A verified ZIP must be created first. 5 History Sessions will be cleared."},
        {{false, true, false}, false, "5 History Sessions", "No backup will be created. 5 History Sessions will be cleared."},
        {{true, false, true}, false, "3 Notebooks \u00b7 2 Archived Sessions", "No backup will be created. 3 Notebooks \u00b7 2 Archived Sessions will be cleared."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(clearDataScopeSummary(counts, c.selection), c.summary);
        EXPECT_EQ(clearDataConfirmationMessage(counts, c.selection, c.exportsFirst), c.message);
    }
    // The counts are not zero here; the text depends on what is selected.
    EXPECT_EQ(clearDataScopeSummary(counts, {}), "Nothing selected");
}

}  // namespace
}  // namespace korvel
