#pragma once

#include "Views/Companion/CompanionSwatchPicker.h"

namespace korvel {

// NYLA's dress colour ("companion-dress-colour"): "Dress colour" over red, black, blue and pink
// swatches ("companion-dress-" + the raw value).
class CompanionDressColourPicker final : public CompanionSwatchPicker {
    Q_OBJECT

public:
    explicit CompanionDressColourPicker(CompanionPreferences& preferences, QWidget* parent = nullptr);
};

}  // namespace korvel
