#pragma once

#include <QString>

class QScrollArea;
class QWidget;

namespace korvel {

// The scroll area of a sheet or pane whose content scrolls only vertically: frameless, the content
// resized to the area's width, no horizontal scroll bar. `objectName` is set when not empty.
QScrollArea* makeVerticalScrollArea(QWidget* parent, const QString& objectName = {});

}  // namespace korvel
