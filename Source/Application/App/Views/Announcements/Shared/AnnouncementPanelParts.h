#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <string_view>

class QLabel;
class QPushButton;
class QWidget;

namespace korvel::announcementPanelParts {

// A plain-text label in one font and colour.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent);

// A flat button whose face is a centred vertical stack, 8 apart, of a symbol `pixelSize` high in
// `tint` and a caption in `captionColour` (by default white: the buttons sit on dark frames).
// Its size follows the stack.
QPushButton* makeSymbolButton(std::string_view symbol, int pixelSize, const QString& caption, const QFont& font, QWidget* parent,
                              const QColor& tint = Qt::white, const QColor& captionColour = QColor(255, 255, 255, 204));

// A flat button whose face is the layout given to it afterwards; its size follows that layout.
QPushButton* makeContentButton(QWidget* parent);

}  // namespace korvel::announcementPanelParts
