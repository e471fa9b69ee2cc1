#pragma once

#include <QWidget>

#include <functional>
#include <vector>

#include "Application/Settings/CompanionVoiceSettingsModel.h"
#include "Foundation/ChangeNotifier.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace korvel {

class StyledLabel;

// The "Voice" card's content of a companion's configuration sheet: the picker "Voice Profile"
// ("companion-voice-profile-<raw>", off while the Reader is unavailable), the issue of the
// stored profile ("companion-voice-profile-issue"), the explanation, the no-profiles and
// Reader-unavailable captions, and "Manage Voice Profiles" ("companion-manage-voice-profiles"),
// which calls `manageProfiles`. It follows the Reader and the preferences. Main thread only; both
// must outlive it.
class CompanionVoiceSettings final : public QWidget {
    Q_OBJECT

public:
    CompanionVoiceSettings(ReaderService& reader, CompanionPreferences& preferences, KORVELCompanionCharacter character, bool readerEnabled,
                           std::function<void()> manageProfiles, QWidget* parent = nullptr);
    ~CompanionVoiceSettings() override;

    CompanionVoiceSettingsModel& model() { return model_; }
    QComboBox* picker() const { return picker_; }
    QWidget* issueRow() const { return issueRow_; }
    QLabel* issueText() const;
    QLabel* explanation() const;
    QLabel* noProfilesCaption() const;
    QLabel* readerUnavailableCaption() const;
    QPushButton* manageButton() const { return manage_; }
    void refresh();

private:
    CompanionVoiceSettingsModel model_;
    std::function<void()> manageProfiles_;
    std::vector<CompanionVoiceSettingsModel::Entry> entries_;
    bool refreshQueued_ = false;
    QComboBox* picker_;
    QWidget* issueRow_;
    StyledLabel* issue_;
    StyledLabel* explanation_;
    StyledLabel* noProfiles_;
    StyledLabel* readerUnavailable_;
    QPushButton* manage_;
    ChangeNotifier::Subscription readerChanges_;
    ChangeNotifier::Subscription preferencesChanges_;
};

}  // namespace korvel
