#pragma once

#include <string>
#include <string_view>

#include "Companion/CompanionShortcut.h"
#include "Companion/CompanionShortcutTarget.h"

namespace korvel {

class CompanionShortcutManager;

// What one block of the shortcut settings shows and does for its target: the texts of its rows,
// which control the second row holds, when its buttons are enabled, and the operations behind
// them. Everything is read afresh from the manager and its store on each call; a view re-renders
// after the manager's or the store's observed properties change.
//
// Main thread only; the manager must outlive the model.
class CompanionShortcutSettingsModel final {
public:
    static constexpr std::string_view generalTitle = "Default Companion shortcut";
    static constexpr std::string_view generalNote = "The fixed shortcut works while KORVEL is running.";
    static constexpr std::string_view characterNote =
        "Shortcuts work while KORVEL is running. Recording captures only keys entered here; no Accessibility or Input "
        "Monitoring permission is required.";
    static constexpr std::string_view recordTitle = "Record Shortcut";
    static constexpr std::string_view invalidMessage = "Include Alt, Ctrl or Meta and a non-modifier key. Escape cancels.";
    static constexpr std::string_view fieldPrompt = "Press shortcut\u2026";

    // The second row: the fixed chord as text (general target), the record button, or the
    // recording field while this target records.
    enum class Control { fixedText, recordButton, recordingField };

    CompanionShortcutSettingsModel(CompanionShortcutManager& manager, CompanionShortcutTarget target);

    const CompanionShortcutTarget& target() const { return target_; }
    // "Default Companion" for the general target, else the character's display name.
    std::string name() const;

    std::string title() const;
    std::string fixedText() const;
    std::string status() const;
    std::string explanation() const;
    std::string note() const;
    // The block's identifier, "companion-shortcut-general" or "companion-shortcut-" + raw value,
    // and its status row's, "companion-shortcut-status" or with "-" + the lower-cased name.
    std::string identifier() const;
    std::string statusIdentifier() const;

    Control control() const;
    std::string recordButtonTitle() const;
    std::string recordButtonAccessibleName() const;
    bool isRecordEnabled() const;
    bool isClearEnabled() const;
    bool isRestoreDefaultEnabled() const;

    void record();
    // Ends this target's recording, then turns the direct shortcut off, stored ones counting as
    // conflicts. The general target only says that it is fixed.
    void clear();
    void restoreDefault();

    // The recording field's reports. Each acts only while this target records, so a field on its
    // way out cannot end a recording that is not its own.
    void capture(const CompanionShortcut& shortcut);
    void cancel();
    void invalid();

private:
    bool isRecordingHere() const;
    bool isRecordingElsewhere() const;

    CompanionShortcutManager& manager_;
    CompanionShortcutTarget target_;
};

}  // namespace korvel
