#pragma once

#include <QFrame>
#include <QWidget>

namespace korvel {

// A plain one-line horizontal rule in the palette's mid colour, for separating rows of a card.
QFrame* horizontalRule(QWidget* parent);

}  // namespace korvel
