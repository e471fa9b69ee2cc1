#pragma once

#include "Views/Companion/CompanionSwatchPicker.h"

namespace korvel {

// TARIN's outfit ("companion-tarin-outfit"): "Outfit" over black and white swatches
// ("companion-tarin-outfit-" + the raw value).
class CompanionTarinOutfitPicker final : public CompanionSwatchPicker {
    Q_OBJECT

public:
    explicit CompanionTarinOutfitPicker(CompanionPreferences& preferences, QWidget* parent = nullptr);
};

}  // namespace korvel
