#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>

#include <functional>
#include <optional>
#include <string_view>

class QAbstractButton;
class QLabel;
class QObject;
class QWidget;

namespace korvel {

// The icons the views name by their symbol names ("exclamationmark.triangle", "paperclip", ...).
// A symbol with a counterpart in the desktop's icon theme shows that icon when the theme has it;
// otherwise our own SVG of it, drawn in the tint colour; a symbol with neither gives a null icon.
// A widget given a symbol without a tint shows it in the widget's own text colour (its palette's
// foreground role: the primary text colour of the theme that paints it) and draws it again
// whenever that palette changes, as at a change of skin. Without a widget the default tint is the
// application palette's text colour. Every widget given a symbol keeps its name in the property
// "korvelSymbol", so tests and accessibility read which symbol it shows. Main thread only.
namespace SymbolIcon {

inline constexpr const char* symbolProperty = "korvelSymbol";

// The freedesktop icon name standing for `symbol`, if there is one.
std::optional<QString> themeName(std::string_view symbol);
// Whether we ship an SVG of `symbol`.
bool hasOwnImage(std::string_view symbol);

QIcon icon(std::string_view symbol, const QColor& tint = QColor());

void assign(QAbstractButton& button, std::string_view symbol, const QColor& tint = QColor());
void assign(QLabel& label, std::string_view symbol, int pixelSize = 16, const QColor& tint = QColor());

// Calls `draw` with the colour of `role` in `widget`'s palette now and at every change of that
// palette, for as long as the widget lives; a later call for the same widget replaces the
// earlier one. For views that draw symbols of their own (list items) in the theme's text colour.
void followTextColour(QWidget& widget, QPalette::ColorRole role, std::function<void(const QColor&)> draw);

// The symbol a widget was given; empty when none.
QString symbolOf(const QObject& object);

}  // namespace SymbolIcon

}  // namespace korvel
