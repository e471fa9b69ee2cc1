#pragma once

#include "Appearance/KORVELAppearanceValues.h"
#include "Views/Announcements/Shared/AnnouncementPalette.h"
#include "Views/Appearance/KORVELTheme.h"

namespace korvel {

// The announcement views' palette for the application's resolved theme at a font size: the
// theme's colours and metrics, the scheme the skin is shown in (dark for `techDark` only), the
// typography rule for that skin and scheme, and the font size's scale (0.9, 1.0, 1.15, 1.3).
AnnouncementPalette announcementPalette(const KORVELTheme& theme, KORVELFontSize fontSize);

}  // namespace korvel
