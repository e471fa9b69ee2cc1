#pragma once

#include <QColor>
#include <QIcon>

#include <string_view>

class QAbstractButton;
class QLabel;

namespace korvel {

// The transcript's symbol icons, made once per symbol and tint: cards are built while scrolling
// and must not render their images again each time. Main thread only.
namespace TranscriptSymbols {

QIcon icon(std::string_view symbol, const QColor& tint = QColor());
void assign(QAbstractButton& button, std::string_view symbol, const QColor& tint = QColor());
void assign(QLabel& label, std::string_view symbol, int pixelSize, const QColor& tint = QColor());

}  // namespace TranscriptSymbols

}  // namespace korvel
