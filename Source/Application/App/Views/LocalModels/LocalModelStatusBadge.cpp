/*
 * Draws a model's status badge from the last value given to display(), which it keeps so that
 * later font, palette and paint events can use it. Colour and font are worked out again on each
 * palette or font change, while the capsule is drawn straight from the stored badge.
 */
#include "Views/LocalModels/LocalModelStatusBadge.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/LocalModelsTone.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

LocalModelStatusBadge::LocalModelStatusBadge(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setSpacing(5);
    icon_ = new QLabel(this);
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    row->addWidget(icon_);
    row->addWidget(text_);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void LocalModelStatusBadge::display(const ModelStatusBadge& badge) {
    // The text test lets the first call through even when its badge equals the default-constructed
    // one.
    if (badge == badge_ && !text_->text().isEmpty()) return;
    badge_ = badge;
    setObjectName(QString::fromStdString(badge.identifier));
    setAccessibleName(QString::fromStdString(badge.accessibleName));
    text_->setText(QString::fromStdString(badge.text));
    if (badge.hasCapsule) {
        layout()->setContentsMargins(10, 6, 10, 6);
    } else {
        layout()->setContentsMargins(0, 0, 0, 0);
    }
    applyAppearance();
    update();
}

void LocalModelStatusBadge::applyAppearance() {
    // The colours go to the labels, not to this widget, so changeEvent() isn't triggered again
    // from here.
    const QColor colour = localModelsToneColour(badge_.tone, *this);
    QFont font = KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::subheadline, KORVELFontWeight::bold, KORVELFontVariant::proportional);
    text_->setFont(font);
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, colour);
    text_->setPalette(palette);
    if (!badge_.symbol.empty()) SymbolIcon::assign(*icon_, badge_.symbol, QFontMetrics(font).height(), colour);
}

void LocalModelStatusBadge::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) applyAppearance();
}

void LocalModelStatusBadge::paintEvent(QPaintEvent*) {
    if (!badge_.hasCapsule) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = localModelsToneColour(badge_.tone, *this);
    fill.setAlphaF(0.10);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // Half the height gives fully round ends: a badge 30 high gets a radius of 15.
    const qreal radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

}  // namespace korvel
