#pragma once

#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QScrollArea;
class QToolButton;

namespace korvel {

class CompanionDesktopViewModel;
class StyledLabel;

// The orange strip of the workspace's message ("companion-application-notice"): its error, else
// its configuration error, else its fallback notice under "KORVEL status", selectable, scrolling
// beyond 72 points, with "Open KORVEL" and "Dismiss". Hidden while there is no message.
// "Dismiss" clears the message the strip shows, only while it is still set. Main thread only; the
// view model must outlive it.
class CompanionApplicationNotice final : public QWidget {
    Q_OBJECT

public:
    static constexpr int messageMaximumHeight = 72;

    explicit CompanionApplicationNotice(CompanionDesktopViewModel& view, QWidget* parent = nullptr);
    void refresh();

    const std::optional<std::string>& shownMessage() const { return shown_; }
    StyledLabel* message() const { return message_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QToolButton* openButton() const { return open_; }
    QToolButton* dismissButton() const { return dismiss_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CompanionDesktopViewModel& view_;
    std::optional<std::string> shown_;
    QScrollArea* scroll_;
    StyledLabel* message_;
    QToolButton* open_;
    QToolButton* dismiss_;
};

// What became of the last voice chat, while a panel is open: why it ended
// ("companion-voice-chat-end-reason") and whether its transcript is saved
// ("companion-voice-chat-save-status", with "Open in Sessions" while its Session exists). Hidden
// while it has nothing to show. Main thread only; the view model must outlive it.
class CompanionVoiceChatSummary final : public QWidget {
    Q_OBJECT

public:
    explicit CompanionVoiceChatSummary(CompanionDesktopViewModel& view, QWidget* parent = nullptr);
    void refresh();

    QWidget* endReasonRow() const { return endReason_; }
    StyledLabel* endReasonText() const { return endReasonText_; }
    QWidget* saveStatusRow() const { return saveStatus_; }
    QProgressBar* savingProgress() const { return saving_; }
    QLabel* saveStatusIcon() const { return saveIcon_; }
    StyledLabel* saveStatusText() const { return saveText_; }
    QToolButton* openInSessionsButton() const { return openInSessions_; }

private:
    CompanionDesktopViewModel& view_;
    QWidget* endReason_;
    StyledLabel* endReasonText_;
    QWidget* saveStatus_;
    QProgressBar* saving_;
    QLabel* saveIcon_;
    StyledLabel* saveText_;
    QToolButton* openInSessions_;
    std::string saveSymbol_;
};

}  // namespace korvel
