#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/ChangeNotifier.h"
#include "Views/Workspace/CompanionSurfacePresentation.h"

class QLabel;
class QProgressBar;
class QScrollArea;
class QToolButton;

namespace korvel {

class CompanionHoverLabel;
class ComposerDetailsView;
class NemotronModelOptionsView;
class ReaderPauseResumeButton;
class ReasoningOutputDisclosure;
class SendControlButton;
class SessionMessageEditor;
class SessionWorkspaceViewModel;
class StyledLabel;

// The feedback in the speech bubble: a status row, the greeting with the model issue under it, or
// the reply's rows (fallback notice, reasoning, separation notice, answer, outcome). A reasoning
// block keeps its expansion while the same reply grows. Main thread only.
class CompanionFeedbackView final : public QWidget {
    Q_OBJECT

public:
    explicit CompanionFeedbackView(QWidget* parent = nullptr);
    void present(const CompanionFeedback& feedback);

    ReasoningOutputDisclosure* reasoning() const { return reasoning_; }
    QLabel* statusText() const { return statusText_; }
    QLabel* greeting() const { return greeting_; }
    QLabel* answer() const { return answer_; }

private:
    QWidget* statusRow_;
    QLabel* statusIcon_;
    QLabel* statusText_;
    QLabel* greeting_;
    StyledLabel* issue_;
    QWidget* fallbackRow_;
    StyledLabel* fallback_;
    ReasoningOutputDisclosure* reasoning_ = nullptr;
    std::optional<UUID> reasoningTurn_;
    StyledLabel* separation_;
    QLabel* answer_;
    QLabel* outcome_;
    std::string statusSymbol_;
};

// The speech bubble ("companion-speech-bubble"): the persona and reading progress with the hide
// control, the feedback in a scroll area as high as its content within 52…280 points (72 before
// the first measurement), which follows new content to its end, and the footer
// ("companion-reply-footer") with speak, pause-or-resume and copy. Main thread only; the view model
// must outlive it.
class CompanionSpeechBubble final : public QWidget {
    Q_OBJECT

public:
    explicit CompanionSpeechBubble(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);
    void refresh();

    CompanionFeedbackView* feedback() const { return feedback_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QToolButton* hideButton() const { return hide_; }
    QToolButton* speakButton() const { return speak_; }
    QToolButton* copyButton() const { return copy_; }
    ReaderPauseResumeButton* pauseResumeButton() const { return pause_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void measure();
    void followContent();

    SessionWorkspaceViewModel& view_;
    StyledLabel* persona_;
    StyledLabel* progress_;
    QToolButton* hide_;
    QScrollArea* scroll_;
    QWidget* content_;
    CompanionFeedbackView* feedback_;
    QToolButton* speak_;
    ReaderPauseResumeButton* pause_;
    QToolButton* copy_;
    std::string followedRevision_;
    bool hasFollowed_ = false;
    // Keeps the end in view as new content is laid out, until the user scrolls.
    bool following_ = false;
    CompanionReplyControls controls_;
};

// The options popover of the input bar ("companion-message-options"): a popup frame of
// 500 × 430 below the options button around a scroll view of the companion's actions, with a
// companion state its model picker ("companion-message-model-picker", following the current
// character), the Nemotron options button (which closes the popover and opens the sheet), the destination notice, "Message options", the composer details and the request progress. Escape
// or a click outside closes it. Main thread only.
class CompanionMessageOptions final : public QFrame {
    Q_OBJECT

public:
    CompanionMessageOptions(SessionWorkspaceViewModel& view, QWidget* parent);
    void refresh();
    ComposerDetailsView* details() const { return details_; }
    QWidget* nemotronButton() const { return nemotron_; }
    // None without a companion state.
    QWidget* modelPicker() const { return modelPicker_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    SessionWorkspaceViewModel& view_;
    ComposerDetailsView* details_;
    QWidget* modelPicker_ = nullptr;
    QWidget* nemotron_;
    QWidget* progress_;
};

// The compact input bar: the capsule ("companion-input-bar") with the options button, the
// editor and its placeholder, the dictation control and its error button (with a companion
// state), the preparation progress and the send control; then the voice chat summary, and the
// status strip ("companion-message-status") with the files to send and the first issue. Main
// thread only; the view model must outlive it.
class CompanionInputBar final : public QWidget {
    Q_OBJECT

public:
    explicit CompanionInputBar(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);
    void refresh();

    QToolButton* optionsButton() const { return options_; }
    SessionMessageEditor* editor() const { return editor_; }
    QLabel* placeholder() const { return placeholder_; }
    QToolButton* dictationButton() const { return dictation_; }
    QToolButton* dictationErrorButton() const { return dictationError_; }
    CompanionHoverLabel* dictationHoverLabel() const { return dictationHover_; }
    SendControlButton* sendControl() const { return send_; }
    QWidget* statusStrip() const { return status_; }
    QToolButton* filesButton() const { return files_; }
    QToolButton* issueButton() const { return issue_; }
    CompanionMessageOptions* messageOptions() const { return popover_; }
    NemotronModelOptionsView* nemotronSheet() const { return nemotronSheet_; }
    // Its controls in keyboard order: along the capsule, then the strip.
    std::vector<QWidget*> focusOrder() const;

private:
    void syncPopover();

    SessionWorkspaceViewModel& view_;
    QWidget* capsule_;
    QToolButton* options_;
    SessionMessageEditor* editor_;
    QLabel* placeholder_;
    QToolButton* dictation_ = nullptr;
    QToolButton* dictationError_ = nullptr;
    CompanionHoverLabel* dictationHover_ = nullptr;
    QProgressBar* preparing_;
    SendControlButton* send_;
    QWidget* status_;
    QToolButton* files_;
    QProgressBar* importing_;
    QToolButton* issue_;
    QPointer<CompanionMessageOptions> popover_;
    NemotronModelOptionsView* nemotronSheet_ = nullptr;
    std::string dictationSymbol_;
    bool dictationRed_ = false;
};

// The companion presentation of a Session ("companion-surface"): from the bottom up the input bar
// while the composer is visible, the companion's character, and the speech bubble while
// responses are visible. Rebuilt (bubble and all) when the companion begins a new presentation;
// it runs the view model's change handlers on every change and anew on each rebuild. Main thread
// only; the view model must outlive it.
class CompanionSurface final : public QWidget {
    Q_OBJECT

public:
    explicit CompanionSurface(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);
    ~CompanionSurface() override;
    void refresh();

    CompanionSpeechBubble* bubble() const { return bubble_; }
    CompanionInputBar* inputBar() const { return inputBar_; }

private:
    void rebuild();

    SessionWorkspaceViewModel& view_;
    ChangeNotifier::Subscription subscription_;
    ChangeNotifier::Subscription companionSubscription_;
    ChangeNotifier::Subscription preferencesSubscription_;
    ChangeNotifier::Subscription readerSubscription_;
    CompanionSpeechBubble* bubble_ = nullptr;
    CompanionInputBar* inputBar_ = nullptr;
    std::uint64_t builtRevision_ = 0;
    bool built_ = false;
    bool refreshing_ = false;
};

}  // namespace korvel
