/*
 * Gives the configuration sheet its parts as plain QWidget pointers, so that the sheet needs none
 * of the concrete classes. Each function returns a new widget without a parent, which the caller
 * must place in a layout or otherwise own. Only the voice input part chooses between two widgets;
 * the others pass their arguments straight on.
 */
#include "Views/Settings/CompanionSheetComponents.h"

#include <QVBoxLayout>
#include <QWidget>

#include "Views/Companion/CompanionDressColourPicker.h"
#include "Views/Companion/CompanionModelPicker.h"
#include "Views/Companion/CompanionShortcutSettings.h"
#include "Views/Companion/CompanionTarinOutfitPicker.h"
#include "Views/Companion/CompanionVoiceInputSettingsView.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

namespace {

// A part not built yet: its identifier and its title, nothing to operate.
QWidget* placeholder(const QString& identifier, const QString& title) {
    auto* part = new QWidget;
    part->setObjectName(identifier);
    part->setAccessibleName(title);
    auto* column = new QVBoxLayout(part);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(new StyledLabel(title, KORVELTextStyle::subheadline, KORVELFontWeight::semibold));
    return part;
}

}  // namespace

QWidget* makeCompanionModelPicker(WorkspaceModel& model, CompanionDesktopState& companion, KORVELCompanionCharacter character,
                                  const QString& title, const QString& accessibilityID) {
    return new CompanionModelPicker(model, companion, character, title, accessibilityID);
}

QWidget* makeCompanionShortcutSettings(CompanionShortcutManager& manager, const CompanionShortcutTarget& target) {
    return new CompanionShortcutSettings(manager, target);
}

QWidget* makeCompanionVoiceInputSettings(CompanionPreferences& preferences, KORVELCompanionCharacter character,
                                         std::shared_ptr<CompanionVoiceInput> input) {
    // With no speech input, the caller still gets a widget it can lay out and find by its
    // identifier, but one that holds just the title. The test has to come before the return below,
    // which moves `input` into the view.
    if (!input) return placeholder("companion-speech-language-" + qt(rawValue(character)), "Speech language");
    return new CompanionVoiceInputSettingsView(preferences, character, std::move(input));
}

QWidget* makeCompanionDressColourPicker(CompanionPreferences& preferences) { return new CompanionDressColourPicker(preferences); }

QWidget* makeCompanionTarinOutfitPicker(CompanionPreferences& preferences) { return new CompanionTarinOutfitPicker(preferences); }

}  // namespace korvel
