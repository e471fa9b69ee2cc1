/*
 * Keeps one button in step with the reader. A click runs `perform` and then `refresh`, which asks
 * the reader for the current state and touches the widget only when something shown would change.
 * `paused_` is what was last shown, while `isPaused` asks the reader.
 */
#include "Views/Workspace/ReaderPauseResumeButton.h"

#include "Views/Companion/CompanionHoverLabel.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

// The reader's actions are kept by reference, so they must outlive the button.
ReaderPauseResumeButton::ReaderPauseResumeButton(const MessageReaderActions& reader, std::string sourceID, std::string subject,
                                                 const std::string& accessibilityID, bool showsTitle, Executor& executor, QWidget* parent)
    : QToolButton(parent), reader_(reader), sourceID_(std::move(sourceID)), subject_(std::move(subject)), showsTitle_(showsTitle) {
    setObjectName(qt(accessibilityID));
    setAutoRaise(true);
    setFocusPolicy(Qt::StrongFocus);
    setToolButtonStyle(showsTitle_ ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    if (!showsTitle_) hoverLabel_ = new CompanionHoverLabel(*this, CompanionHoverLabelEdge::trailing, 8, executor);
    connect(this, &QToolButton::clicked, this, [this] {
        perform();
        refresh();
    });
    refresh();
}

void ReaderPauseResumeButton::setSource(std::string sourceID, std::string subject, const std::string& accessibilityID) {
    sourceID_ = std::move(sourceID);
    subject_ = std::move(subject);
    setObjectName(qt(accessibilityID));
    // A new subject changes the label even when pause state and visibility stay the same, so the
    // shortcut in `refresh` must be passed once.
    applied_ = false;
    refresh();
}

bool ReaderPauseResumeButton::isPaused() const { return !sourceID_.empty() && reader_.paused(sourceID_); }

bool ReaderPauseResumeButton::perform() {
    if (sourceID_.empty() || !reader_.reading(sourceID_) || !reader_.pauseOrResume) return false;
    return reader_.pauseOrResume(sourceID_);
}

void ReaderPauseResumeButton::refresh() {
    const bool active = !sourceID_.empty() && reader_.reading(sourceID_);
    const bool paused = active && isPaused();
    // `isHidden` tells the button's own setting, whereas `isVisible` would also be false under a
    // hidden parent. `applied_` forces the first run even for an inactive source: without an
    // explicit `setVisible(false)`, Qt would show the button along with its parent.
    if (applied_ && paused == paused_ && active == !isHidden()) return;
    applied_ = true;
    paused_ = paused;
    const QString label = (paused_ ? QStringLiteral("Resume") : QStringLiteral("Pause")) + QStringLiteral(" reading ") + qt(subject_);
    SymbolIcon::assign(*this, paused_ ? "play.fill" : "pause.fill");
    setText(label);
    setToolTip(label);
    setAccessibleName(label);
    setAccessibleDescription(paused_ ? QStringLiteral("Paused") : QStringLiteral("Reading"));
    if (hoverLabel_) hoverLabel_->setText(label);
    setVisible(active);
}

}  // namespace korvel
