#pragma once

#include <QWidget>

#include <map>
#include <vector>

#include "Appearance/KORVELAppearanceValues.h"

namespace korvel {

class KORVELAppearanceCoordinator;
class KORVELSkinOptionCard;
class SettingsTabPicker;

// The appearance page: one skin card per skin side by side, and the segmented "Font size"
// ("setup-font-size"). Both write straight to the appearance coordinator, which stores the choice
// and redraws every window, and both follow it when it changes elsewhere; there is nothing to
// apply. Main thread only; the coordinator outlives the page.
class SetupAppearanceStep final : public QWidget {
    Q_OBJECT

public:
    explicit SetupAppearanceStep(KORVELAppearanceCoordinator& appearance, QWidget* parent = nullptr);

    KORVELSkinOptionCard* skinCard(KORVELInterfaceSkin skin) const { return cards_.at(skin); }
    SettingsTabPicker* fontSizePicker() const { return fontSize_; }
    // The skin cards, then the size segments, in reading order.
    std::vector<QWidget*> focusChain() const;

private:
    void refresh();

    KORVELAppearanceCoordinator& appearance_;
    std::map<KORVELInterfaceSkin, KORVELSkinOptionCard*> cards_;
    SettingsTabPicker* fontSize_ = nullptr;
};

}  // namespace korvel
