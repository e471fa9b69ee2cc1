#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

#include <optional>
#include <string_view>

class QAbstractButton;
class QLabel;
class QObject;

namespace korvel {

// The icons the views name by their symbol names ("exclamationmark.triangle", "paperclip", ...).
// A symbol with a counterpart in the desktop's icon theme shows that icon when the theme has it;
// otherwise our own SVG of it, drawn in the tint colour (the application palette's text colour by
// default); a symbol with neither gives a null icon. Every widget given a symbol keeps its name in
// the property "korvelSymbol", so tests and accessibility read which symbol it shows.
// Main thread only.
namespace SymbolIcon {

inline constexpr const char* symbolProperty = "korvelSymbol";

// The freedesktop icon name standing for `symbol`, if there is one.
std::optional<QString> themeName(std::string_view symbol);
// Whether we ship an SVG of `symbol`.
bool hasOwnImage(std::string_view symbol);

QIcon icon(std::string_view symbol, const QColor& tint = QColor());

void assign(QAbstractButton& button, std::string_view symbol, const QColor& tint = QColor());
void assign(QLabel& label, std::string_view symbol, int pixelSize = 16, const QColor& tint = QColor());

// The symbol a widget was given; empty when none.
QString symbolOf(const QObject& object);

}  // namespace SymbolIcon

}  // namespace korvel
