#pragma once

#include <QString>

#include <memory>

#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

class QWidget;

namespace korvel {

class CompanionDesktopState;
class CompanionPreferences;
class CompanionShortcutManager;
class CompanionVoiceInput;
class WorkspaceModel;

// The parts of a companion's configuration sheet that belong to the companion's own settings.
// Each makes the part's widget for one character. Main thread only; what they are given must
// outlive the widget.

// The model picker titled `title` ("companion-model-picker-<raw>").
QWidget* makeCompanionModelPicker(WorkspaceModel& model, CompanionDesktopState& companion, KORVELCompanionCharacter character,
                                  const QString& title, const QString& accessibilityID);
// The block of one shortcut ("<name> shortcut"; "companion-shortcut-<raw>").
QWidget* makeCompanionShortcutSettings(CompanionShortcutManager& manager, const CompanionShortcutTarget& target);
// The speech language and voice chat settings of the character ("companion-speech-language-<raw>");
// `input` is the shared companion conversation's speech input, none when the application has none
// (then only the titled placeholder).
QWidget* makeCompanionVoiceInputSettings(CompanionPreferences& preferences, KORVELCompanionCharacter character,
                                         std::shared_ptr<CompanionVoiceInput> input);
// NYLA's dress colour ("companion-dress-colour") and TARIN's outfit ("companion-tarin-outfit").
QWidget* makeCompanionDressColourPicker(CompanionPreferences& preferences);
QWidget* makeCompanionTarinOutfitPicker(CompanionPreferences& preferences);

}  // namespace korvel
