/*
 * Paints a coloured circle with a caption and reports how it looks. Nearly everything varies with
 * one flag, which setSelected() alone changes: a click only emits the button's signal, and the
 * owner must mark the new choice. The size hint, the circle's place and the painting all measure
 * the same caption font, so they agree when the weight changes.
 */
#include "Views/Companion/CompanionSwatchButton.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

CompanionSwatchButton::CompanionSwatchButton(const QColor& colour, const QString& caption, const QColor& checkmarkColour, QWidget* parent)
    : QAbstractButton(parent), colour_(colour), caption_(caption), checkmarkColour_(checkmarkColour) {
    setText(caption);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleDescription(accessibilityValue());
}

void CompanionSwatchButton::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    setAccessibleDescription(accessibilityValue());
    // The selected caption is semibold and may be wider, so the layout has to ask for the size
    // hint again.
    updateGeometry();
    update();
}

// Each gain of focus decides afresh: after a click or a return to the window the ring stays away
// until the focus comes by Tab or a shortcut.
void CompanionSwatchButton::focusInEvent(QFocusEvent* event) {
    // The ring shows where the keyboard is, not where a click landed.
    focusFromKeyboard_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                         event->reason() == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(event);
}

QString CompanionSwatchButton::accessibilityValue() const { return selected_ ? "Selected" : "Not selected"; }

QColor CompanionSwatchButton::borderColour() const {
    if (selected_) {
        const QColor accent = KORVELThemedRoot::themeFor(this).accent;
        return accent.isValid() ? accent : palette().color(QPalette::Highlight);
    }
    // The resulting alpha is 0.68 × 0.5 = 0.34, about 87 of 255.
    QColor secondary = palette().color(QPalette::WindowText);
    // The secondary foreground (as the captions draw it) at half opacity.
    secondary.setAlphaF(0.68 * 0.5);
    return secondary;
}

double CompanionSwatchButton::borderWidth() const { return selected_ ? 3 : 1; }

QFont CompanionSwatchButton::captionFont() const {
    return KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::callout, selected_ ? std::optional(KORVELFontWeight::semibold) : std::nullopt,
                                                     KORVELFontVariant::proportional);
}

QSize CompanionSwatchButton::sizeHint() const {
    const QFontMetricsF metrics(captionFont());
    // The caption gets 8 points of spare width. An advance of 40.2 gives 41 + 8 = 49 and is raised
    // to 68, while 70.2 gives 79.
    const double width = std::max<double>(minimumSide, std::ceil(metrics.horizontalAdvance(caption_)) + 8);
    const double height = std::max<double>(minimumSide, circleDiameter + captionSpacing + std::ceil(metrics.height()) + 8);
    return {static_cast<int>(width), static_cast<int>(height)};
}

// Centres circle and caption together as one block. In a 68 by 68 button with a font height of 16
// the block is 36 + 6 + 16 = 58, so the circle's top is 5 and its left 16. A button too short for
// the block keeps the circle at the top, and the caption loses the room.
QRectF CompanionSwatchButton::circleRect() const {
    const QFontMetricsF metrics(captionFont());
    const double content = circleDiameter + captionSpacing + metrics.height();
    const double top = std::max(0.0, (height() - content) / 2);
    return {(width() - circleDiameter) / 2.0, std::floor(top), double(circleDiameter), double(circleDiameter)};
}

void CompanionSwatchButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = circleRect();
    QPainterPath disc;
    disc.addEllipse(circle);
    painter.fillPath(disc, colour_);
    // The border lies inside the circle.
    const double inset = borderWidth() / 2;
    painter.setPen(QPen(borderColour(), borderWidth()));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle.adjusted(inset, inset, -inset, -inset));
    if (selected_) {
        const QPixmap check = SymbolIcon::icon("checkmark", checkmarkColour_).pixmap(checkmarkSize, checkmarkSize);
        // The pixmap's size is in device pixels, but painting is in points: 30 pixels at a ratio
        // of 2 are shown as 15 points.
        const QSizeF shown = QSizeF(check.size()) / check.devicePixelRatio();
        const QRectF place(circle.center() - QPointF(shown.width() / 2, shown.height() / 2), shown);
        // Drawn twice half a point apart: the bold weight of the symbol.
        for (const double shift : {-0.5, 0.5}) painter.drawPixmap(place.translated(shift, 0), check, QRectF(check.rect()));
    }
    if (hasFocus() && focusFromKeyboard_) {
        QColor ring = KORVELThemedRoot::themeFor(this).accent;
        painter.setPen(QPen(ring.isValid() ? ring : palette().color(QPalette::Highlight), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    painter.setFont(captionFont());
    painter.setPen(palette().color(QPalette::WindowText));
    // The caption takes the full width and whatever height is left under the circle, so its text
    // centres on the circle.
    const QRectF caption(0, circle.bottom() + captionSpacing, width(), height() - circle.bottom() - captionSpacing);
    painter.drawText(caption, Qt::AlignHCenter | Qt::AlignTop, caption_);
}

}  // namespace korvel
