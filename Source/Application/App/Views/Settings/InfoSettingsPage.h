#pragma once

#include <QWidget>

#include "Foundation/KORVELBundleInfo.h"

class QLabel;
class QStackedWidget;

namespace korvel {

class AdaptiveGridLayout;
class KORVELAnnouncementCoordinator;
class SettingsTabPicker;
class SettingsViewState;

// The About KORVEL page ("info-settings"): the tab picker "info-settings-tabs" (label hidden) over
// Overview (a titleless card with the application icon and the product title, in the accent
// colour except under the standard skin, then the tiles "Codename", "Version" and "Build" in an
// adaptive grid) and News & Announcements (the announcements section when there is a
// coordinator, else a card saying it is unavailable). It writes only the view state's tab.
// Main thread only.
class InfoSettingsPage final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* codename = "Tessary";
    static constexpr const char* newsUnavailable = "News & Announcements is unavailable in this build.";

    InfoSettingsPage(SettingsViewState& state, KORVELAnnouncementCoordinator* announcements, const KORVELBundleInfo& bundle,
                     QWidget* parent = nullptr);

    SettingsTabPicker* tabPicker() const { return tabs_; }
    QLabel* brandTitle() const { return brandTitle_; }
    AdaptiveGridLayout* tileGrid() const { return grid_; }
    QWidget* tabContent(int index) const;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* overview(const KORVELBundleInfo& bundle);
    QWidget* news(KORVELAnnouncementCoordinator* announcements);
    QWidget* tile(const QString& title, const QString& value, const char* symbol);
    void applyTheme();

    SettingsViewState& state_;
    SettingsTabPicker* tabs_ = nullptr;
    QStackedWidget* contents_ = nullptr;
    QLabel* brandTitle_ = nullptr;
    AdaptiveGridLayout* grid_ = nullptr;
};

}  // namespace korvel
