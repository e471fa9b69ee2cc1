/*
 * Fills and then outlines one rounded path, with the theme looked up at each paint.
 */
#include "Views/Shell/ThemedPanel.h"

#include <QPainter>
#include <QPainterPath>

#include "Views/Appearance/KORVELThemedRoot.h"

namespace korvel {

ThemedPanel::ThemedPanel(QWidget* parent) : QWidget(parent) {}

void ThemedPanel::paintEvent(QPaintEvent*) {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a unit in on each side, because the outline is centred on the path and would otherwise
    // be cut in half at the widget's edge.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, theme.cornerRadius, theme.cornerRadius);
    painter.fillPath(path, theme.surface);
    painter.setPen(QPen(theme.border, 1));
    painter.drawPath(path);
}

}  // namespace korvel
