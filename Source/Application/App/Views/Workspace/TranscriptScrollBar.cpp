/*
 * Paints a vertical scroll bar as a single translucent rounded thumb, placed where the current
 * style puts its slider.
 */
#include "Views/Workspace/TranscriptScrollBar.h"

#include <QPainter>
#include <QStyleOptionSlider>

namespace korvel {

TranscriptScrollBar::TranscriptScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {
    setObjectName(QStringLiteral("session-transcript-scroll-bar"));
    // The paint leaves most of the bar untouched, so Qt must draw what lies behind it first; an
    // opaque widget would keep stale pixels there.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QRect TranscriptScrollBar::thumbRect() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
}

void TranscriptScrollBar::paintEvent(QPaintEvent*) {
    if (minimum() >= maximum()) return;
    // A 12 by 50 slider becomes a 6 by 46 thumb with a corner radius of 3.
    const QRect thumb = thumbRect().adjusted(3, 2, -3, -2);
    if (thumb.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour = palette().color(QPalette::WindowText);
    colour.setAlphaF(isSliderDown() || underMouse() ? 0.45 : 0.28);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    const qreal radius = thumb.width() / 2.0;
    painter.drawRoundedRect(QRectF(thumb), radius, radius);
}

}  // namespace korvel
