#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Application/Companion/CompanionCallController.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Companion/CompanionPreferences.h"
#include "Support/TemporaryUserDefaults.h"

namespace korvel::test {

// A desktop companion for the companion settings: its own preferences, and `showPresentation`
// and `hide` written down in `calls` ("show <raw>", "hide"); showing succeeds (and turns the
// companion on with that character) only while `accepts` is true. `prepareAttachments` makes
// the shown companion's conversation busy preparing attachments.
class SettingsCompanion final : public CompanionDesktopState, public CompanionCallController {
public:
    explicit SettingsCompanion(std::shared_ptr<UserDefaults> defaults = temporaryUserDefaults()) : settings(std::move(defaults), "en-US") {}

    CompanionPreferences settings;
    std::vector<std::string> calls;
    bool accepts = false;

    CompanionPreferences& preferences() override { return settings; }
    std::optional<UUID> callSessionID() const override { return std::nullopt; }
    std::optional<UUID> conversationID() const override { return conversation_; }
    std::optional<UUID> windowSessionID() const override { return conversation_; }
    CompanionCallController& callController() override { return *this; }
    void endCall(WorkspaceModel&) override {}

    bool showPresentation(KORVELCompanionCharacter character, WorkspaceModel&) override {
        calls.push_back("show " + std::string(rawValue(character)));
        if (!accepts) return false;
        settings.setCharacter(character);
        settings.setEnabled(true);
        return true;
    }
    void hide() override {
        calls.push_back("hide");
        CompanionDesktopState::hide();
    }

    // Shows `character` with a conversation whose attachments are being prepared.
    void prepareAttachments(KORVELCompanionCharacter character) {
        settings.setCharacter(character);
        settings.setEnabled(true);
        conversation_ = UUID::random();
        token_ = beginAttachmentPreparation(*conversation_);
    }
    void finishAttachments() { endAttachmentPreparation(token_); }

    std::optional<WorkspaceTask> monitor() const override { return std::nullopt; }
    void setMonitor(std::optional<WorkspaceTask>) override {}
    std::optional<std::string> endReason() const override { return std::nullopt; }
    void setEndReason(std::optional<std::string>) override {}
    void cancelAttachmentPreparation() override {}

private:
    std::optional<UUID> conversation_;
    std::optional<UUID> token_;
};

}  // namespace korvel::test
