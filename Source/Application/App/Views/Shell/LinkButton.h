#pragma once

#include <QString>

#include "Views/Appearance/KORVELTypography.h"

class QPushButton;
class QWidget;

namespace korvel {

// A flat push button drawn as a link: underlined, in the palette's link colour, in `style` of the
// nearest themed root's typography, reachable with Tab. `title` shows as plain text (an ampersand
// in it is no mnemonic); `address` is its tooltip. What a click opens is the caller's to connect.
// Main thread only.
QPushButton* makeLinkButton(const QString& title, const QString& address, KORVELTextStyle style, QWidget* parent);

}  // namespace korvel
