/*
 * Shows the packaged third-party notices as read-only text under the shared legal header.
 * Construction only puts up the loading text; the first show event queues the read, and
 * `loadNotices()` returns either the file's text or a sentence naming the support contact, so the
 * view needs no separate error state.
 */
#include "Views/Legal/KORVELThirdPartyNoticesView.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Application/KORVELConsentPolicy.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Legal/KORVELLegalWindowHeader.h"

namespace korvel {

std::string KORVELThirdPartyNoticesView::unavailableText() {
    return "The packaged notices are unavailable. Contact " + KORVELConsentPolicy::supportContact() + ".";
}

std::string KORVELThirdPartyNoticesView::loadNotices() {
    const auto text = ApplicationResources::contents(resourceName, "txt");
    // A missing resource and one that is not valid UTF-8 end the same way; the check comes before
    // the text is converted to a `QString`, which would replace bad bytes silently.
    if (!text || !unicode::isValidUTF8(*text)) return unavailableText();
    return *text;
}

KORVELThirdPartyNoticesView::KORVELThirdPartyNoticesView(std::function<void()> close, QWidget* parent) : QWidget(parent) {
    setObjectName("third-party-notices");
    setMinimumSize(minimumWidth, minimumHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    done_ = addLegalWindowHeader(*layout, tr(title), std::move(close));
    text_ = new QPlainTextEdit(this);
    text_->setObjectName("third-party-notices-text");
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text_->document()->setDocumentMargin(20);
    text_->setPlainText(loadingText);
    layout->addWidget(text_, 1);
}

QString KORVELThirdPartyNoticesView::notices() const { return text_->toPlainText(); }

void KORVELThirdPartyNoticesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Placed ahead of the guard below, so the font is fetched again on every show while the text
    // is loaded once.
    text_->setFont(KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::monospaced));
    if (loadStarted_) return;
    // Set before the timer is queued, so hiding and showing the view again cannot start a second
    // read.
    loadStarted_ = true;
    const QPointer<KORVELThirdPartyNoticesView> self(this);
    // A zero timer lets this show event finish before the file is read. With `this` as its
    // context, the call is dropped if the view is destroyed first.
    QTimer::singleShot(0, this, [self] {
        if (self) self->text_->setPlainText(QString::fromStdString(loadNotices()));
    });
}

}  // namespace korvel
