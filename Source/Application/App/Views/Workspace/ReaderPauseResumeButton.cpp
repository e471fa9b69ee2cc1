#include "Views/Workspace/ReaderPauseResumeButton.h"

#include "Views/Shell/SymbolIcon.h"

namespace korvel {

ReaderPauseResumeButton::ReaderPauseResumeButton(const MessageReaderActions& reader, std::string sourceID, std::string subject,
                                                 const std::string& accessibilityID, bool showsTitle, QWidget* parent)
    : QToolButton(parent), reader_(reader), sourceID_(std::move(sourceID)), subject_(std::move(subject)), showsTitle_(showsTitle) {
    setObjectName(QString::fromStdString(accessibilityID));
    setAutoRaise(true);
    setFocusPolicy(Qt::StrongFocus);
    setToolButtonStyle(showsTitle_ ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    connect(this, &QToolButton::clicked, this, [this] {
        if (reader_.pauseOrResume && reader_.reading(sourceID_)) reader_.pauseOrResume(sourceID_);
        refresh();
    });
    refresh();
}

void ReaderPauseResumeButton::setSource(std::string sourceID, std::string subject, const std::string& accessibilityID) {
    sourceID_ = std::move(sourceID);
    subject_ = std::move(subject);
    setObjectName(QString::fromStdString(accessibilityID));
    applied_ = false;
    refresh();
}

void ReaderPauseResumeButton::refresh() {
    const bool active = reader_.reading(sourceID_);
    const bool paused = active && reader_.paused(sourceID_);
    if (applied_ && paused == paused_ && active == !isHidden()) return;
    applied_ = true;
    paused_ = paused;
    const QString verb = paused_ ? QStringLiteral("Resume") : QStringLiteral("Pause");
    SymbolIcon::assign(*this, paused_ ? "play.fill" : "pause.fill");
    setText(verb);
    const QString help = verb + QStringLiteral(" reading ") + QString::fromStdString(subject_);
    setToolTip(help);
    setAccessibleName(help);
    setAccessibleDescription(paused_ ? QStringLiteral("Paused") : QStringLiteral("Reading"));
    setVisible(active);
}

}  // namespace korvel
