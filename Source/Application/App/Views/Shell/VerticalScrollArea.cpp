/*
 * Builds a scroll area set up for vertical scrolling.
 */
#include "Views/Shell/VerticalScrollArea.h"

#include <QFrame>
#include <QScrollArea>

namespace korvel {

QScrollArea* makeVerticalScrollArea(QWidget* parent, const QString& objectName) {
    auto* scroll = new QScrollArea(parent);
    if (!objectName.isEmpty()) scroll->setObjectName(objectName);
    // Lets the content follow the area's width; otherwise a wide content would run out of view
    // with no bar to reach it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return scroll;
}

}  // namespace korvel
