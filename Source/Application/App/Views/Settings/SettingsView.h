#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <string_view>

#include "Application/Appearance/KORVELAppearanceValues.h"
#include "Views/LocalModels/LocalModelsView.h"
#include "Views/Settings/SettingsCategory.h"
#include "Views/Setup/KORVELSetupStep.h"

class QComboBox;
class QGridLayout;
class QListWidget;
class QStackedWidget;
class QTabBar;

namespace korvel {

class KORVELAppearanceCoordinator;
class KORVELSetupAssistantCoordinator;
class KORVELSkinOptionCard;
class PrivateModePreferences;
class ProviderConnectionStore;
class SettingsSidebarState;

// The Settings window's content until its pages exist: the category sidebar (hidden with the
// sidebar state), each page's heading, and for "general" the skin cards and the font-size choice.
// It opens on the category its name selects ("backup" is maintenance, an unknown name general);
// the maintenance page starts on its backup tab. Main thread only; everything it is given must
// outlive it.
class SettingsView final : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        // After a factory reset: the shell forgets consent and its start-up state.
        std::function<void()> resetFirstRunConsent;
        // Opens the setup assistant on a step.
        std::function<void(KORVELSetupStep)> openLocalModelVerification;
        // The workspace's Client connections, for the Client page; none leaves the page empty.
        std::function<ProviderConnectionStore*()> providerConnections;
        // The Models page's Local Models pane, embedded; no library leaves the page empty.
        std::function<LocalModelsView::Inputs()> localModels;
        // The Private Mode preference the connection editor follows; none: the shared gate's.
        std::function<PrivateModePreferences*()> privateModePreferences;
    };

    SettingsView(KORVELAppearanceCoordinator& appearance, KORVELSetupAssistantCoordinator& setupAssistant, SettingsSidebarState& sidebarState,
                 Callbacks callbacks, std::string_view initialCategory, QWidget* parent = nullptr);

    SettingsCategory selectedCategory() const { return selected_; }
    void selectCategory(SettingsCategory category);

    QListWidget* sidebar() const { return sidebar_; }
    QComboBox* fontSizeChoice() const { return fontSize_; }
    KORVELSkinOptionCard* skinCard(KORVELInterfaceSkin skin) const;
    QTabBar* maintenanceTabs() const { return maintenanceTabs_; }
    const Callbacks& callbacks() const { return callbacks_; }
    KORVELSetupAssistantCoordinator& setupAssistant() const { return setupAssistant_; }

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitSidebar();
    QWidget* makePage(SettingsCategory category);
    QWidget* makeGeneralContent();
    void refreshAppearance();
    void arrangeCards(int columns);

    KORVELAppearanceCoordinator& appearance_;
    KORVELSetupAssistantCoordinator& setupAssistant_;
    SettingsSidebarState& sidebarState_;
    Callbacks callbacks_;
    SettingsCategory selected_;
    QListWidget* sidebar_;
    QStackedWidget* pages_;
    QComboBox* fontSize_ = nullptr;
    QTabBar* maintenanceTabs_ = nullptr;
    std::map<KORVELInterfaceSkin, KORVELSkinOptionCard*> skinCards_;
    QWidget* cardArea_ = nullptr;
    QGridLayout* cardGrid_ = nullptr;
    int cardColumns_ = 0;
};

}  // namespace korvel
