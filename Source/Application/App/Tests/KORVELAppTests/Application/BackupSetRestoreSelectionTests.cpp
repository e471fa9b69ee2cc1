/*
 * Covers three steps of restoring a backup set: which archives are selected, what the confirmation
 * says and how the closing notice is joined. A selection is a set of archive paths, and a toggle
 * takes the current set and returns the next one, so one set is passed through successive calls.
 * The messages are compared as whole strings, which fixes their wording, order and blank lines.
 */
#include <gtest/gtest.h>

#include "Application/Maintenance/BackupSetRestoreSelection.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Builds a choice without touching the disk: choice("a", "a-old.zip", 100) has the path
// /set/a-old.zip and the name "Model a".
KORVELModelRestoreChoice choice(const std::string& id, const std::string& file, double createdAt) {
    KORVELModelRestoreChoice made;
    made.archive = fs::path("/set") / file;
    made.model.id = id;
    made.model.displayName = "Model " + id;
    made.manifest.createdAt = Date{createdAt};
    return made;
}

TEST(BackupSetRestoreSelection, TheDefaultIsTheNewestArchiveOfEachModelAndARowKeepsOnePerModel) {
    // Model a lists its older archive first, so 200 has to win by time and not by position. Both
    // archives of model c have the time 10, which leaves the list order to decide.
    const std::vector<KORVELModelRestoreChoice> choices{choice("a", "a-old.zip", 100), choice("b", "b.zip", 50), choice("a", "a-new.zip", 200),
                                                        choice("c", "c-first.zip", 10), choice("c", "c-second.zip", 10)};
    // Equal times keep inventory order.
    EXPECT_EQ(defaultRestoreSelection(choices), (std::set<fs::path>{"/set/a-new.zip", "/set/b.zip", "/set/c-first.zip"}));
    EXPECT_TRUE(defaultRestoreSelection({}).empty());

    std::set<fs::path> selected = defaultRestoreSelection(choices);
    // Selecting a-old.zip also drops a-new.zip, because both belong to model a. The rows of b and
    // c are untouched.
    selected = toggledRestoreSelection(selected, choices, "/set/a-old.zip", true);
    EXPECT_EQ(selected, (std::set<fs::path>{"/set/a-old.zip", "/set/b.zip", "/set/c-first.zip"}));
    // Deselecting takes model b out of the set, so a model may end up with no archive.
    selected = toggledRestoreSelection(selected, choices, "/set/b.zip", false);
    EXPECT_EQ(selected, (std::set<fs::path>{"/set/a-old.zip", "/set/c-first.zip"}));
    // An archive the inventory does not hold changes nothing.
    EXPECT_EQ(toggledRestoreSelection(selected, choices, "/elsewhere.zip", true), selected);
}

TEST(BackupSetRestoreSelection, TheConfirmationNamesModelsThenSettingsWarningsAndRoleChoices) {
    EXPECT_EQ(backupSetConfirmationMessage(std::nullopt), "");
    BackupSetRestoreSelection selection;
    selection.models = {choice("a", "a.zip", 1), choice("b", "b.zip", 2)};
    EXPECT_EQ(backupSetConfirmationMessage(selection), "Models to verify and restore: Model a, Model b");

    SystemSettingsRestorePlan plan;
    plan.memoryGiB = 60;
    plan.warnings = {"First warning.", "Second warning."};
    plan.missingDefault = true;
    plan.missingFallback = true;
    selection.settingsPlan = plan;
    EXPECT_EQ(backupSetConfirmationMessage(selection),
              "Models to verify and restore: Model a, Model b\n\nSystem Settings \u00b7 Local memory limit 60 GiB\n\nFirst warning.\n\n"
              "Second warning.\n\nLeave the Default unset.\n\nUse Automatic fallback.");
    // Without models the message starts at the settings, with no blank line before them. The plan
    // still has both missing flags set, yet the "Keep" lines appear, so the keep choices take
    // precedence.
    selection.models.clear();
    selection.keepCurrentDefault = true;
    selection.keepCurrentFallback = true;
    EXPECT_EQ(backupSetConfirmationMessage(selection),
              "System Settings \u00b7 Local memory limit 60 GiB\n\nFirst warning.\n\nSecond warning.\n\n"
              "Keep the current Default if eligible.\n\nKeep the current Fallback if eligible.");
}

TEST(BackupSetRestoreSelection, NoticePartsJoinWithOnePeriodBetweenAndAtTheEnd) {
    EXPECT_EQ(joinedRestoreNotice({}), "");
    EXPECT_EQ(joinedRestoreNotice({"1 models restored \u00b7 0 existing models verified"}), "1 models restored \u00b7 0 existing models verified.");
    EXPECT_EQ(joinedRestoreNotice({"2 models restored \u00b7 1 existing models verified", "System Settings restored \u00b7 Local memory limit 16 GiB"}),
              "2 models restored \u00b7 1 existing models verified. System Settings restored \u00b7 Local memory limit 16 GiB.");
    // The middle part already ends in a period and must not get a second one.
    EXPECT_EQ(joinedRestoreNotice({"System Settings restored \u00b7 Local memory limit 60 GiB",
                                   "This computer supports restoring 60 GiB of the saved 200 GiB Local memory limit.", "Last"}),
              "System Settings restored \u00b7 Local memory limit 60 GiB. This computer supports restoring 60 GiB of the saved 200 GiB Local "
              "memory limit. Last.");
}

}  // namespace
}  // namespace korvel
