/*
 * Fills a widget held one unit high with the border colour, asking the themed root for it afresh
 * at each paint.
 */
#include "Views/Shell/ThemedDivider.h"

#include <QPainter>

#include "Views/Appearance/KORVELThemedRoot.h"

namespace korvel {

ThemedDivider::ThemedDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ThemedDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), KORVELThemedRoot::themeFor(this).border);
}

}  // namespace korvel
