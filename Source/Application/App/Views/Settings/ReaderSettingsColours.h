#pragma once

#include <QColor>

namespace korvel {

// The warning and confirmation colours of the Reader settings and the profile editor.
inline const QColor readerSettingsOrange{0xE0, 0x7B, 0x00};
inline const QColor readerSettingsGreen{0x2E, 0x9E, 0x4F};

}  // namespace korvel
