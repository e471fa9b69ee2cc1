#pragma once

#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <optional>

#include "Application/Companion/CompanionPresentation.h"
#include "Views/Workspace/MessageReaderActions.h"

class QAction;
class QMenu;

namespace korvel {

class CompanionApplicationNotice;
class CompanionDesktopViewModel;
class Executor;
class ReaderPauseResumeButton;
class StyledLabel;

// The companion's reading and options menu ("companion-desktop-options"): an icon-only
// "ellipsis.circle" button named after the character whose menu is made from the presentation of
// the moment it opens, and acts on that presentation. While an answer is read: the pause control
// ("companion-pause-resume-menu") and "Stop Reading"; otherwise "Read Latest". Then
// "Open in KORVEL", a divider, "Settings" and "Hide" with the character's name. Every entry is
// reached by keyboard. Main thread only; the view model and the clock must outlive it.
class CompanionDesktopOptionsButton final : public QToolButton {
    Q_OBJECT

public:
    CompanionDesktopOptionsButton(CompanionDesktopViewModel& view, Executor& clock, QWidget* parent = nullptr);

    void refresh();
    QMenu* optionsMenu() const { return menu_; }
    // The presentation the open menu was made from; none before it first opened.
    const std::optional<CompanionPresentation>& displayed() const { return displayed_; }
    // Makes the entries anew from the presentation of now, as opening the menu does.
    void prepareMenu();

private:
    QAction* addItem(const std::string& title, const std::string& symbol, bool enabled, const QString& identifier);

    CompanionDesktopViewModel& view_;
    Executor& clock_;
    MessageReaderActions reader_;
    QMenu* menu_;
    std::optional<CompanionPresentation> displayed_;
    QPointer<ReaderPauseResumeButton> pauseResume_;
};

// The row of actions a shown Session's companion presentation offers: the character's name,
// "New Conversation", the status while a request can be stopped or an answer is read, the
// responses toggle ("companion-responses-toggle") and the options; under it the application
// notice, the reading voice's issue ("companion-reading-profile-issue") and a divider. Main thread
// only; the view model and the clock must outlive it.
class CompanionDesktopActionsRow final : public QWidget {
    Q_OBJECT

public:
    CompanionDesktopActionsRow(CompanionDesktopViewModel& view, Executor& clock, QWidget* parent = nullptr);
    void refresh();

    StyledLabel* nameLabel() const { return name_; }
    QToolButton* newConversationButton() const { return newConversation_; }
    StyledLabel* statusLabel() const { return status_; }
    QToolButton* responsesToggle() const { return toggle_; }
    CompanionDesktopOptionsButton* optionsButton() const { return options_; }
    CompanionApplicationNotice* notice() const { return notice_; }
    QWidget* readingProfileIssue() const { return profileIssue_; }
    StyledLabel* readingProfileIssueText() const { return profileIssueText_; }

private:
    CompanionDesktopViewModel& view_;
    StyledLabel* name_;
    QToolButton* newConversation_;
    StyledLabel* status_;
    QToolButton* toggle_;
    CompanionDesktopOptionsButton* options_;
    CompanionApplicationNotice* notice_;
    QWidget* profileIssue_;
    StyledLabel* profileIssueText_;
    std::string toggleSymbol_;
};

}  // namespace korvel
