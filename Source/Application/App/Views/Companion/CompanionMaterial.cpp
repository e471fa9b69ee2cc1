/*
 * Paints the companion's raised surfaces, a speech bubble and a capsule, by filling a path and
 * then stroking the same path with a pen 1 wide.
 */
#include "Views/Companion/CompanionMaterial.h"

#include <QPainter>
#include <QPainterPath>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionSpeechBubbleShape.h"

namespace korvel {

void paintCompanionSpeechBubble(QWidget& widget) {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(&widget);
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the path, so the half-unit inset keeps the stroke inside the widget:
    // at width 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
    const QPainterPath path = CompanionSpeechBubbleShape::path(QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    painter.fillPath(path, theme.raisedSurface);
    painter.setPen(QPen(theme.border, 1));
    painter.drawPath(path);
}

CompanionCapsule::CompanionCapsule(const QString& identifier, QWidget* parent) : QWidget(parent) { setObjectName(identifier); }

void CompanionCapsule::paintEvent(QPaintEvent*) {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    // A radius of half the height makes the ends semicircles.
    path.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    painter.fillPath(path, theme.raisedSurface);
    QColor stroke = palette().color(QPalette::WindowText);
    stroke.setAlphaF(0.14);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(path);
}

}  // namespace korvel
