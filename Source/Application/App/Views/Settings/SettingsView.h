#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "Appearance/KORVELAppearanceValues.h"
#include "Application/Settings/SettingsCategory.h"
#include "Application/Settings/SettingsViewState.h"
#include "Application/Setup/KORVELSetupStep.h"
#include "Views/Settings/CompanionSettingsEnvironment.h"

class QComboBox;
class QGridLayout;
class QListWidget;
class QSplitter;
class QStackedWidget;

namespace korvel {

class AdvancedSettingsPage;
class CompanionSettingsPage;
class Executor;
class KORVELPersonalisationPreferences;
class PersonalisationSettingsPage;
class GeneralSettingsPage;
class KORVELLaunchPreferences;
class InfoSettingsPage;
class ModelsSettingsPage;
class KORVELAnnouncementCoordinator;
struct KORVELBundleInfo;
class UserDefaults;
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
class ReaderService;
class ReaderSettingsPage;
class ProviderConnectionStore;
class SettingsSidebarState;
class SettingsWindowCloseProtection;

// The Settings window's content ("settings-view"): a splitter with the category sidebar
// ("settings-sidebar", hidden while the sidebar state says so, the category kept) and the page of
// the selected category. Each page is built the first time its category is chosen and kept for
// the view's life, so drafts and toggles survive a switch. A page appears when it becomes current
// in a visible view and disappears when another category is chosen, the content is replaced or
// the window closes; minimising is neither. While the view is on screen (shown, not minimised) its
// state refreshes the memory figures. Behind the pages sits the close protection, active while
// the maintenance coordinator runs.
//
// A new view is built at every opening of the window, on the category its text names ("backup"
// is maintenance, an unknown text general), the Maintenance page on its backup tab. Main thread
// only; everything it is given must outlive it.
class SettingsView final : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        // The main executor the view's state and refresh run on; without it (and without a
        // workspace) memory is sampled once and never refreshed.
        Executor* mainExecutor = nullptr;
        // Default SystemMemorySnapshot::current.
        std::function<SystemMemorySnapshot()> sampleMemory;
        // The standard user defaults, for the preferences the pages store; without them the
        // Advanced page shows only its heading, and without them or a workspace so does Models.
        std::shared_ptr<UserDefaults> defaults;
        // The announcements the About page's News tab shows; none shows it unavailable.
        std::function<KORVELAnnouncementCoordinator*()> announcements;
        // The start-up destination the General page chooses; none leaves out its Startup card.
        std::function<KORVELLaunchPreferences*()> launchPreferences;
        // The shared friendly-name preference (over `defaults`); none: the workspace's; neither
        // leaves the Personalisation page with its heading only.
        std::function<KORVELPersonalisationPreferences*()> personalisationPreferences;
        // The record the About page's Version and Build come from; none: the running program's.
        const KORVELBundleInfo* bundle = nullptr;
        // After a factory reset: the shell forgets consent and its start-up state.
        std::function<void()> resetFirstRunConsent;
        // Opens the setup assistant on a step.
        std::function<void(KORVELSetupStep)> openLocalModelVerification;
        // The workspace's Client connections, for the Client page; none leaves the page empty.
        std::function<ProviderConnectionStore*()> providerConnections;
        // The Private Mode preference the connection editor follows; none: the shared gate's.
        std::function<PrivateModePreferences*()> privateModePreferences;
        // The Maintenance page's workspace and coordinator; without both the page shows only
        // its heading. The workspace's memory status is what the refresh keeps fresh.
        std::function<WorkspaceModel*()> workspace;
        std::function<KORVELMaintenanceCoordinator*()> maintenanceCoordinator;
        std::function<FolderChooser*()> folderChooser;
        KORVELAlertPresenting* alerts = nullptr;
        // Shows a maintenance result in the file manager.
        std::function<void(const std::filesystem::path&)> revealInFileManager;
        // Gives the Maintenance page's state the places its System Settings live.
        std::function<void(MaintenancePageModel&)> configureMaintenancePage;
        // The application's Reader, for the Reader page; none leaves the page with its heading.
        std::function<ReaderService*()> reader;
        // What the Companion page reads from the desktop (Reduce Motion, artwork, shortcuts); the
        // page needs the workspace, whose companion it configures.
        CompanionSettingsEnvironment companion;
    };

    SettingsView(KORVELAppearanceCoordinator& appearance, KORVELSetupAssistantCoordinator& setupAssistant, SettingsSidebarState& sidebarState,
                 Callbacks callbacks, std::string_view initialCategory, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsViewState& state() { return *state_; }
    SettingsCategory selectedCategory() const;
    void selectCategory(SettingsCategory category);

    QSplitter* splitter() const { return splitter_; }
    QListWidget* sidebar() const { return sidebar_; }
    // The page of a category once built, else none.
    QWidget* page(SettingsCategory category) const;
    // The category whose page has appeared and not yet disappeared.
    std::optional<SettingsCategory> appearedCategory() const { return appeared_; }
    GeneralSettingsPage* generalPage() const { return generalPage_; }
    KORVELSkinOptionCard* skinCard(KORVELInterfaceSkin skin) const;
    // The Maintenance page and its state; none without a workspace or before the page is built.
    MaintenancePage* maintenancePage() const { return maintenancePage_; }
    MaintenancePageModel* maintenanceModel() const { return maintenanceModel_.get(); }
    SettingsWindowCloseProtection* closeProtection() const { return closeProtection_; }
    AdvancedSettingsPage* advancedPage() const { return advancedPage_; }
    InfoSettingsPage* infoPage() const { return infoPage_; }
    // The Models page; none without a workspace and defaults or before it is built.
    ModelsSettingsPage* modelsPage() const { return modelsPage_; }
    PersonalisationSettingsPage* personalisationPage() const { return personalisationPage_; }
    ReaderSettingsPage* readerPage() const { return readerPage_; }
    CompanionSettingsPage* companionPage() const { return companionPage_; }
    const Callbacks& callbacks() const { return callbacks_; }
    KORVELSetupAssistantCoordinator& setupAssistant() const { return setupAssistant_; }

signals:
    void pageAppeared(korvel::SettingsCategory category);
    void pageDisappeared(korvel::SettingsCategory category);

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitSidebar();
    void showSelectedPage();
    void updatePresence();
    void setAppeared(std::optional<SettingsCategory> category);
    QWidget* makePage(SettingsCategory category);
    QWidget* framed(SettingsCategory category, QWidget* content);
    QWidget* makeMaintenancePage();

    KORVELAppearanceCoordinator& appearance_;
    KORVELSetupAssistantCoordinator& setupAssistant_;
    SettingsSidebarState& sidebarState_;
    Callbacks callbacks_;
    std::unique_ptr<Executor> ownExecutor_;
    std::unique_ptr<SettingsViewState> state_;
    ObservationRegistrar::Subscription categoryChanges_;
    QSplitter* splitter_;
    QListWidget* sidebar_;
    QStackedWidget* pages_;
    std::map<SettingsCategory, QWidget*> builtPages_;
    std::optional<SettingsCategory> appeared_;
    bool refreshes_ = false;
    QWidget* watchedWindow_ = nullptr;
    SettingsWindowCloseProtection* closeProtection_ = nullptr;
    std::unique_ptr<MaintenancePageModel> maintenanceModel_;
    MaintenancePage* maintenancePage_ = nullptr;
    AdvancedSettingsPage* advancedPage_ = nullptr;
    InfoSettingsPage* infoPage_ = nullptr;
    ModelsSettingsPage* modelsPage_ = nullptr;
    PersonalisationSettingsPage* personalisationPage_ = nullptr;
    GeneralSettingsPage* generalPage_ = nullptr;
    ReaderSettingsPage* readerPage_ = nullptr;
    CompanionSettingsPage* companionPage_ = nullptr;
};

}  // namespace korvel
