#include "Views/Settings/CompanionSheetComponents.h"

#include <QVBoxLayout>
#include <QWidget>

#include "Views/Companion/CompanionModelPicker.h"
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

QWidget* makeCompanionShortcutSettings(CompanionShortcutManager&, const CompanionShortcutTarget& target) {
    if (!target.characterValue) return placeholder("companion-shortcut-general", "Companion shortcut");
    const KORVELCompanionCharacter character = *target.characterValue;
    return placeholder("companion-shortcut-" + qt(rawValue(character)), qt(displayName(character)) + " shortcut");
}

QWidget* makeCompanionVoiceInputSettings(CompanionPreferences& preferences, KORVELCompanionCharacter character,
                                         std::shared_ptr<CompanionVoiceInput> input) {
    if (!input) return placeholder("companion-speech-language-" + qt(rawValue(character)), "Speech language");
    return new CompanionVoiceInputSettingsView(preferences, character, std::move(input));
}

QWidget* makeCompanionDressColourPicker(CompanionPreferences&) { return placeholder("companion-dress-colour", "Dress colour"); }

QWidget* makeCompanionTarinOutfitPicker(CompanionPreferences&) { return placeholder("companion-tarin-outfit", "Outfit"); }

}  // namespace korvel
