#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

#include "Application/Companion/CompanionCallViewModel.h"
#include "Foundation/ChangeNotifier.h"

class QLabel;
class QScrollArea;
class QTimer;
class QToolButton;

namespace korvel {

class CompanionCallFilesPopover;
class CompanionHoverLabel;
class CompanionVoiceChatButton;
class CompanionVoiceChatPauseButton;
class CompanionVoiceChatSendButton;
class CompanionVoiceConversation;
class ObservationBridge;
class StyledLabel;

// The companion's surface during a voice call ("companion-call-surface"), from the top down
// inside a 12-point inset, 10 apart and pushed to the bottom: the live transcript bubble
// ("companion-voice-chat-transcript", only with the character's transcript preference on and a
// caption to show), the character view it was given, and the capsule of call controls
// ("companion-voice-chat-controls"): the status column (status line, the input's notice or the
// character's name with the call's running time, and the button of the call's files with its
// popover), then send, pause or resume, and end.
//
// It keeps only whether the files popover is open; everything else is read from the desktop
// state, its conversation and voice input, the preferences, the Reader and the workspace model,
// and shown again on the next turn of the event loop after any of them changed. Outside texts
// (captions, file names, connection names and addresses) show as plain text. Main thread only;
// the model, Reader and state must outlive it.
class CompanionCallView final : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<Date()>;

    static constexpr int transcriptMaximumHeight = 180;

    // `character` (may be none) becomes the view's child, shown unchanged; `clock` gives the time
    // for the call timer (the system's when none).
    CompanionCallView(WorkspaceModel& model, ReaderService& reader, CompanionDesktopState& state, QWidget* character,
                      QWidget* parent = nullptr, Clock clock = {});
    ~CompanionCallView() override;

    CompanionCallViewModel& viewModel() { return viewModel_; }

    QWidget* transcript() const { return transcript_; }
    QScrollArea* transcriptScroll() const { return transcriptScroll_; }
    StyledLabel* captionSpeaker() const { return speaker_; }
    QLabel* caption() const { return caption_; }
    QWidget* captionBottom() const { return captionBottom_; }
    QWidget* controls() const { return controls_; }
    QWidget* status() const { return status_; }
    QLabel* statusIcon() const { return statusIcon_; }
    StyledLabel* statusLabel() const { return statusLabel_; }
    StyledLabel* notice() const { return notice_; }
    QWidget* nameAndTimer() const { return nameAndTimer_; }
    StyledLabel* characterName() const { return name_; }
    StyledLabel* timer() const { return timer_; }
    QToolButton* filesButton() const { return files_; }
    CompanionHoverLabel* filesHoverLabel() const { return filesHover_; }
    CompanionCallFilesPopover* filesPopover() const { return popover_; }
    bool showsCallFiles() const { return showsCallFiles_; }
    CompanionVoiceChatSendButton* sendButton() const { return send_; }
    CompanionVoiceChatPauseButton* pauseButton() const { return pause_; }
    CompanionVoiceChatButton* endButton() const { return end_; }

    // Shows everything as it is now.
    void refresh();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildTranscript();
    void buildControls();
    void observe();
    // Follows the conversation the state holds now, when it changed.
    void bridgeConversation();
    void scheduleRefresh();
    void showTranscript();
    void showStatus();
    void showSecondaryLine();
    void showTimer();
    void showFiles();
    void fitTranscript();
    void elideFilesLabel();
    void setShowsCallFiles(bool shows);

    CompanionCallViewModel viewModel_;
    Clock clock_;

    QWidget* transcript_ = nullptr;
    QScrollArea* transcriptScroll_ = nullptr;
    QWidget* transcriptContent_ = nullptr;
    StyledLabel* speaker_ = nullptr;
    QLabel* caption_ = nullptr;
    QWidget* captionBottom_ = nullptr;
    QWidget* controls_ = nullptr;
    QWidget* status_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    StyledLabel* statusLabel_ = nullptr;
    StyledLabel* notice_ = nullptr;
    QWidget* nameAndTimer_ = nullptr;
    StyledLabel* name_ = nullptr;
    StyledLabel* timer_ = nullptr;
    QToolButton* files_ = nullptr;
    CompanionHoverLabel* filesHover_ = nullptr;
    QPointer<CompanionCallFilesPopover> popover_;
    CompanionVoiceChatSendButton* send_ = nullptr;
    CompanionVoiceChatPauseButton* pause_ = nullptr;
    CompanionVoiceChatButton* end_ = nullptr;
    QTimer* ticker_ = nullptr;

    ObservationBridge* workspaceBridge_ = nullptr;
    ObservationBridge* readerBridge_ = nullptr;
    QPointer<ObservationBridge> conversationBridge_;
    QPointer<ObservationBridge> inputBridge_;
    const CompanionVoiceConversation* bridgedConversation_ = nullptr;
    ChangeNotifier::Subscription stateSubscription_;
    ChangeNotifier::Subscription preferencesSubscription_;
    ChangeNotifier::Subscription providersSubscription_;
    bool refreshQueued_ = false;

    bool showsCallFiles_ = false;
    std::string shownCaption_;
    bool transcriptShown_ = false;
    bool followsEnd_ = false;
    std::string statusSymbol_;
    bool statusRed_ = false;
    QString filesText_;
};

}  // namespace korvel
