/*
 * Supplies the texts, enabled states and actions of one shortcut settings block, whose target is
 * the general shortcut or a single character. The recording itself belongs to the manager, which
 * can be recording for another target, so the block asks whose recording it is before it reacts to
 * its field or enables a button. record opens a recording; capture, cancel and clear end it, while
 * invalid keeps it open and changes its message.
 */
#include "Application/Companion/CompanionShortcutSettingsModel.h"

#include <utility>

#include "Companion/CompanionShortcutManager.h"
#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

CompanionShortcutSettingsModel::CompanionShortcutSettingsModel(CompanionShortcutManager& manager, CompanionShortcutTarget target)
    : manager_(manager), target_(std::move(target)) {}

std::string CompanionShortcutSettingsModel::name() const {
    // A target that is not general must carry a character, since characterValue is dereferenced on
    // that condition alone here and in the functions below.
    return target_.isGeneral() ? std::string("Default Companion") : std::string(displayName(*target_.characterValue));
}

std::string CompanionShortcutSettingsModel::title() const {
    return target_.isGeneral() ? std::string(generalTitle) : name() + " shortcut";
}

std::string CompanionShortcutSettingsModel::fixedText() const { return CompanionShortcut::controlOptionC.displayName(); }

std::string CompanionShortcutSettingsModel::status() const {
    return isRecordingHere() ? manager_.recordingMessage() : manager_.statusMessage(target_);
}

std::string CompanionShortcutSettingsModel::explanation() const {
    if (target_.isGeneral()) {
        return fixedText() + " opens the chosen default Companion when hidden and hides any visible Companion.";
    }
    const std::string character = name();
    return "Default: " + CompanionShortcutStore::defaultShortcut(target_).displayName() + ". Opens " + character +
           " directly; pressing it again hides " + character + ".";
}

std::string CompanionShortcutSettingsModel::note() const { return std::string(target_.isGeneral() ? generalNote : characterNote); }

std::string CompanionShortcutSettingsModel::identifier() const {
    return target_.isGeneral() ? std::string("companion-shortcut-general")
                               : "companion-shortcut-" + std::string(rawValue(*target_.characterValue));
}

std::string CompanionShortcutSettingsModel::statusIdentifier() const {
    // The tail is the lower-cased display name, whereas identifier uses the raw value, so neither
    // can be derived from the other.
    return target_.isGeneral() ? std::string("companion-shortcut-status") : "companion-shortcut-status-" + unicode::lowercased(name());
}

CompanionShortcutSettingsModel::Control CompanionShortcutSettingsModel::control() const {
    if (target_.isGeneral()) return Control::fixedText;
    // This follows the general check, so the general target keeps its fixed text and does not turn
    // into a field.
    return isRecordingHere() ? Control::recordingField : Control::recordButton;
}

std::string CompanionShortcutSettingsModel::recordButtonTitle() const {
    const std::optional<CompanionShortcut> stored = manager_.store().shortcut(target_);
    return stored ? stored->displayName() : std::string(recordTitle);
}

std::string CompanionShortcutSettingsModel::recordButtonAccessibleName() const { return "Record " + name() + " shortcut"; }

// False during a recording for whichever target, this one included, so the button cannot start a
// second one.
bool CompanionShortcutSettingsModel::isRecordEnabled() const { return !manager_.isRecording(); }

bool CompanionShortcutSettingsModel::isClearEnabled() const {
    // Checked before the general case, so a recording for another target disables Clear in the
    // general block too.
    if (isRecordingElsewhere()) return false;
    if (target_.isGeneral()) return true;
    // Clear stays available during this target's recording even with nothing stored, because it
    // also ends the recording.
    return isRecordingHere() || manager_.store().shortcut(target_).has_value();
}

bool CompanionShortcutSettingsModel::isRestoreDefaultEnabled() const { return !isRecordingElsewhere(); }

void CompanionShortcutSettingsModel::record() { manager_.beginRecording(target_); }

void CompanionShortcutSettingsModel::clear() {
    if (target_.isGeneral()) {
        // Asking to record the general target only tells that it is fixed.
        manager_.beginRecording(target_);
        return;
    }
    // The recording is ended without a shortcut first; otherwise it would stay open after the
    // stored shortcut is turned off.
    if (isRecordingHere()) manager_.finishRecording(std::nullopt);
    manager_.configureDirect(std::nullopt, *target_.characterValue, true);
}

void CompanionShortcutSettingsModel::restoreDefault() { manager_.restoreDefault(target_); }

void CompanionShortcutSettingsModel::capture(const CompanionShortcut& shortcut) {
    if (isRecordingHere()) manager_.finishRecording(shortcut);
}

void CompanionShortcutSettingsModel::cancel() {
    if (isRecordingHere()) manager_.finishRecording(std::nullopt);
}

void CompanionShortcutSettingsModel::invalid() {
    // The recording goes on, and status shows this message in place of the target's usual one.
    if (isRecordingHere()) manager_.setRecordingMessage(std::string(invalidMessage));
}

bool CompanionShortcutSettingsModel::isRecordingHere() const { return manager_.isRecording(target_); }

bool CompanionShortcutSettingsModel::isRecordingElsewhere() const { return manager_.isRecording() && !manager_.isRecording(target_); }

}  // namespace korvel
