#pragma once

#include <QString>

#include <functional>

class QPushButton;
class QVBoxLayout;

namespace korvel {

// Adds the header row the legal windows share to `layout`: the title in the semibold title 2
// style, a spacer and "Done" (the default button, calling `close`), padded by 14 points, then a
// divider. Return, Enter and Escape press "Done" wherever the focus is inside the widget `layout`
// lays out (set on it before the call), unless the focused widget uses the key itself. Returns
// the button.
QPushButton* addLegalWindowHeader(QVBoxLayout& layout, const QString& title, std::function<void()> close);

}  // namespace korvel
