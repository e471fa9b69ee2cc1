#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "Application/Appearance/KORVELAppearanceValues.h"
#include "Views/LocalModels/LocalModelsView.h"
#include "Views/Settings/SettingsCategory.h"
#include "Application/Setup/KORVELSetupStep.h"

class QComboBox;
class QGridLayout;
class QListWidget;
class QStackedWidget;

namespace korvel {

class FolderChooser;
class KORVELAlertPresenting;
class KORVELAppearanceCoordinator;
class KORVELMaintenanceCoordinator;
class MaintenancePage;
class MaintenancePageModel;
class WorkspaceModel;
class KORVELSetupAssistantCoordinator;
class KORVELSkinOptionCard;
class PrivateModePreferences;
class ProviderConnectionStore;
class SettingsSidebarState;

// The Settings window's content until all its pages exist: the category sidebar (hidden with the
// sidebar state), each page's heading, for "general" the skin cards and the font-size choice, the
// Client page, and the Maintenance page (with its state, kept as long as this view) once the
// workspace, the maintenance coordinator, a folder chooser and alerts are given. It opens on the
// category its name selects ("backup" is maintenance, an unknown name general); the maintenance
// page starts on its backup tab. Main thread only; everything it is given must outlive it.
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
        // The Maintenance page's workspace and coordinator; without both the page shows only
        // its heading.
        std::function<WorkspaceModel*()> workspace;
        std::function<KORVELMaintenanceCoordinator*()> maintenanceCoordinator;
        std::function<FolderChooser*()> folderChooser;
        KORVELAlertPresenting* alerts = nullptr;
        // Shows a maintenance result in the file manager.
        std::function<void(const std::filesystem::path&)> revealInFileManager;
        // Gives the Maintenance page's state the places its System Settings live.
        std::function<void(MaintenancePageModel&)> configureMaintenancePage;
    };

    SettingsView(KORVELAppearanceCoordinator& appearance, KORVELSetupAssistantCoordinator& setupAssistant, SettingsSidebarState& sidebarState,
                 Callbacks callbacks, std::string_view initialCategory, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsCategory selectedCategory() const { return selected_; }
    void selectCategory(SettingsCategory category);

    QListWidget* sidebar() const { return sidebar_; }
    QComboBox* fontSizeChoice() const { return fontSize_; }
    KORVELSkinOptionCard* skinCard(KORVELInterfaceSkin skin) const;
    // The Maintenance page and its state; none without a workspace.
    MaintenancePage* maintenancePage() const { return maintenancePage_; }
    MaintenancePageModel* maintenanceModel() const { return maintenanceModel_.get(); }
    const Callbacks& callbacks() const { return callbacks_; }
    KORVELSetupAssistantCoordinator& setupAssistant() const { return setupAssistant_; }

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitSidebar();
    QWidget* makePage(SettingsCategory category);
    QWidget* makeGeneralContent();
    QWidget* makeMaintenancePage();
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
    std::unique_ptr<MaintenancePageModel> maintenanceModel_;
    MaintenancePage* maintenancePage_ = nullptr;
    std::map<KORVELInterfaceSkin, KORVELSkinOptionCard*> skinCards_;
    QWidget* cardArea_ = nullptr;
    QGridLayout* cardGrid_ = nullptr;
    int cardColumns_ = 0;
};

}  // namespace korvel
