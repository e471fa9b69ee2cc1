#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>

#include "Application/Settings/ReaderPageModel.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "KORVELCore/Foundation/UUID.h"

class QGridLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace korvel {

class CompanionDesktopState;
class ContentUnavailableView;
class ObservationBridge;
class ReaderPlaybackSettingsSection;
class ReaderService;
class ReaderVoicePicker;
class ReaderVoiceProfileNameAlert;
class ReaderVoiceProfileRow;
class SettingsViewState;
class StyledLabel;
class VoiceProfileEditorView;
class WorkspaceModel;

// The Reader settings page ("reader-settings"): the cards "Voice", "Playback" and "Voice
// Profiles" over the Reader, or "Reader Unavailable" while the workspace's feature policy turns
// the Reader off (then the page makes no Reader call). It opens the name prompt and the profile
// editor while the view state asks for them, and follows the Reader, the view state and the
// feature policy on the next turn of the event loop after they change. Main thread only;
// everything given must outlive it.
class ReaderSettingsPage final : public QWidget {
    Q_OBJECT

public:
    // `companion` answers the editor's voice-input check; none: the application's.
    ReaderSettingsPage(ReaderService& reader, SettingsViewState& state, WorkspaceModel* workspace,
                       std::shared_ptr<CompanionDesktopState> companion, QWidget* parent = nullptr);
    ~ReaderSettingsPage() override;

    ReaderPageModel& model() { return model_; }
    bool isAvailable() const { return available_; }
    // The page left the screen: its own voice test stops.
    void pageDisappeared();
    // Shows everything as it is now.
    void refresh();

    ContentUnavailableView* unavailableView() const { return unavailable_; }
    ReaderVoicePicker* voicePicker() const { return picker_; }
    QWidget* voiceDetails() const { return details_; }
    QLabel* voiceDetail(int row) const;
    QLabel* voiceStatus() const;
    ReaderPlaybackSettingsSection* playbackSection() const { return playback_; }
    QPushButton* saveProfileButton() const { return saveProfile_; }
    QLabel* profileCount() const;
    QLabel* emptyProfilesText() const;
    QWidget* storageWarning() const { return storageWarning_; }
    QLabel* notice() const;
    ReaderVoiceProfileRow* row(const UUID& profile) const;
    ReaderVoiceProfileNameAlert* nameAlert() const;
    VoiceProfileEditorView* editor() const;

private:
    void queueRefresh();
    void buildContent();
    void refreshVoice();
    void refreshProfiles();
    void refreshPrompts();

    ReaderService& reader_;
    SettingsViewState& state_;
    WorkspaceModel* workspace_;
    std::shared_ptr<CompanionDesktopState> companion_;
    ReaderPageModel model_;
    bool available_ = false;
    bool refreshQueued_ = false;
    ObservationBridge* featureBridge_ = nullptr;
    ChangeNotifier::Subscription readerChanges_;
    ObservationRegistrar::Subscription stateChanges_;

    QStackedWidget* stack_;
    ContentUnavailableView* unavailable_;
    QWidget* content_ = nullptr;
    ReaderVoicePicker* picker_ = nullptr;
    QWidget* details_ = nullptr;
    QLabel* detailValues_[4] = {};
    StyledLabel* status_ = nullptr;
    StyledLabel* fallbackStatus_ = nullptr;
    ReaderPlaybackSettingsSection* playback_ = nullptr;
    QPushButton* saveProfile_ = nullptr;
    StyledLabel* count_ = nullptr;
    StyledLabel* empty_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::vector<std::pair<ReaderVoiceProfileRow*, QWidget*>> rows_;
    QWidget* storageWarning_ = nullptr;
    StyledLabel* storageWarningText_ = nullptr;
    StyledLabel* notice_ = nullptr;
    QPointer<ReaderVoiceProfileNameAlert> nameAlert_;
    QPointer<VoiceProfileEditorView> editor_;
};

}  // namespace korvel
