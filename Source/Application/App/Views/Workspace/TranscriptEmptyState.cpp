/*
 * Builds a centred column of symbol, title and description, and picks the description from the
 * Session's state. The constructor makes the labels once and leaves the description empty; show
 * fills it through descriptionFor, so the widget has its full text only after show has been given
 * a Session.
 */
#include "Views/Workspace/TranscriptEmptyState.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/TranscriptSymbols.h"

namespace korvel {

TranscriptEmptyState::TranscriptEmptyState(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("session-transcript-empty"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    // This stretch and the equal one after the description share the spare height, which keeps the
    // labels in the middle.
    layout->addStretch(1);
    symbol_ = new QLabel(this);
    TranscriptSymbols::assign(*symbol_, "text.bubble", 40);
    symbol_->setAlignment(Qt::AlignCenter);
    title_ = new QLabel(QStringLiteral("No Messages Yet"), this);
    title_->setObjectName(QStringLiteral("session-transcript-empty-title"));
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    title_->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::title2, KORVELFontWeight::bold, KORVELFontVariant::proportional));
    description_ = new QLabel(this);
    description_->setObjectName(QStringLiteral("session-transcript-empty-description"));
    description_->setTextFormat(Qt::PlainText);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    // Dims a copy of the label's palette, so the title keeps its full text colour.
    QPalette palette = description_->palette();
    QColor secondary = palette.color(QPalette::WindowText);
    secondary.setAlphaF(0.62);
    palette.setColor(QPalette::WindowText, secondary);
    description_->setPalette(palette);
    layout->addWidget(symbol_);
    layout->addWidget(title_);
    layout->addWidget(description_);
    layout->addStretch(1);
    layout->setContentsMargins(32, 16, 32, 16);
}

// The archive test comes first: an archived Session that also has a Client target gets the restore
// line, not the send line.
std::string TranscriptEmptyState::descriptionFor(const KORVELSession& session) {
    if (session.isArchived) return "This Session is archived. Restore it to select a model or send a message.";
    if (session.providerTarget) {
        return "Send a message using the selected Client model. Image attachments follow that model's Image input setting in "
               "Settings \u2192 Client.";
    }
    return "Select a Local model or a saved Client connection before sending a message.";
}

// Hides QWidget::show, which is not virtual: a call through a QWidget pointer shows the widget
// without refreshing its text.
void TranscriptEmptyState::show(const KORVELSession& session) {
    const QString text = QString::fromStdString(descriptionFor(session));
    if (description_->text() != text) description_->setText(text);
    setAccessibleName(QStringLiteral("No Messages Yet. ") + text);
    QWidget::show();
}

}  // namespace korvel
