#pragma once

#include <QWidget>

#include <map>

#include "Appearance/KORVELAppearanceValues.h"
#include "Foundation/ChangeNotifier.h"

class QComboBox;
class QLabel;

namespace korvel {

class KORVELAppearanceCoordinator;
class KORVELLaunchPreferences;
class KORVELSkinOptionCard;
class SettingsTabPicker;

// A skin card that assigns its skin to the coordinator when chosen; it starts selected when the
// skin is the coordinator's. Whoever shows it keeps its selection in step with the coordinator.
KORVELSkinOptionCard* appearanceSkinCard(KORVELAppearanceCoordinator& appearance, KORVELInterfaceSkin skin, QWidget* parent);
// One card per skin in a grid that puts them side by side and onto more rows when the area is
// narrow (or the font large); the cards land in `cards`.
QWidget* appearanceSkinCardArea(KORVELAppearanceCoordinator& appearance, std::map<KORVELInterfaceSkin, KORVELSkinOptionCard*>& cards,
                                QWidget* parent);
// The segmented "Font size" picker, one segment per size ("Standard · 100%"), the coordinator's
// size checked; choosing a segment assigns that size.
SettingsTabPicker* appearanceFontSizePicker(KORVELAppearanceCoordinator& appearance, QWidget* parent);

// The "Startup" card ("startup-settings-section"): "Start app in" ("startup-destination-picker")
// over the launch preferences, which it follows when they change elsewhere.
class KORVELStartupSettingsSection final : public QWidget {
    Q_OBJECT

public:
    explicit KORVELStartupSettingsSection(KORVELLaunchPreferences& preferences, QWidget* parent = nullptr);
    QComboBox* picker() const { return picker_; }

private:
    void refresh();

    KORVELLaunchPreferences& preferences_;
    QComboBox* picker_;
    ChangeNotifier::Subscription changes_;
};

// The General page: the Startup card (when launch preferences are given) and the "Appearance"
// card: the skin cards, "active-interface-skin", the segmented "appearance-font-size" and the
// preview "appearance-font-size-preview". Every control writes straight to the coordinator and
// follows it when it changes elsewhere. Main thread only; what it is given must outlive it.
class GeneralSettingsPage final : public QWidget {
    Q_OBJECT

public:
    GeneralSettingsPage(KORVELAppearanceCoordinator& appearance, KORVELLaunchPreferences* launch, QWidget* parent = nullptr);

    // "Standard · 100%".
    static QString sizeText(KORVELFontSize size);

    KORVELStartupSettingsSection* startup() const { return startup_; }
    KORVELSkinOptionCard* skinCard(KORVELInterfaceSkin skin) const;
    QLabel* activeSkin() const { return activeSkin_; }
    SettingsTabPicker* fontSizePicker() const { return fontSize_; }
    QLabel* activeSize() const { return activeSize_; }
    QWidget* preview() const { return preview_; }

private:
    void refresh();

    KORVELAppearanceCoordinator& appearance_;
    KORVELStartupSettingsSection* startup_ = nullptr;
    std::map<KORVELInterfaceSkin, KORVELSkinOptionCard*> cards_;
    QLabel* activeSkin_ = nullptr;
    SettingsTabPicker* fontSize_ = nullptr;
    QWidget* preview_ = nullptr;
    QLabel* activeSize_ = nullptr;
};

}  // namespace korvel
