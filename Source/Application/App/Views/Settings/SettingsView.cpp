/*
 * Builds the Settings content as a sidebar beside a stack of pages, and keeps both in step with
 * one selected category held in the view state. A clicked row or a call from outside writes that
 * state; its observer then moves the sidebar, builds the page if it is new and brings it to the
 * front. Showing, hiding and minimising feed a second path, which works out which category counts
 * as appeared and whether memory refreshing runs. Pages hold references to the state and to the
 * maintenance model, so teardown deletes them first.
 */
#include "Views/Settings/SettingsView.h"

#include <QComboBox>
#include <QEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPixmap>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/OwningThreadExecutor.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELSkinOptionCard.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Maintenance/MaintenancePage.h"
#include "Views/Maintenance/MaintenancePageModel.h"
#include "Views/Providers/ProviderSettingsView.h"
#include "Views/Settings/AdvancedSettingsPage.h"
#include "Views/Settings/CompanionSettingsPage.h"
#include "Views/Settings/GeneralSettingsPage.h"
#include "Views/Settings/InfoSettingsPage.h"
#include "Views/Settings/ModelsSettingsPage.h"
#include "Views/Settings/PersonalisationSettingsPage.h"
#include "Views/Settings/ReaderSettingsPage.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Views/Settings/SettingsWindowCloseProtection.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

// Works in a fixed order: the executor, the state opened on its category, the widgets, the
// connections, and last the first page.
SettingsView::SettingsView(KORVELAppearanceCoordinator& appearance, KORVELSetupAssistantCoordinator& setupAssistant,
                           SettingsSidebarState& sidebarState, Callbacks callbacks, std::string_view initialCategory, QWidget* parent)
    : QWidget(parent),
      appearance_(appearance),
      setupAssistant_(setupAssistant),
      sidebarState_(sidebarState),
      callbacks_(std::move(callbacks)),
      splitter_(new QSplitter(Qt::Horizontal)),
      sidebar_(new QListWidget),
      pages_(new QStackedWidget) {
    setObjectName("settings-view");
    WorkspaceModel* workspace = callbacks_.workspace ? callbacks_.workspace() : nullptr;
    Executor* executor = callbacks_.mainExecutor;
    if (executor == nullptr && workspace != nullptr) executor = &workspace->registrar().executor();
    // Taken before the fallback below fills in an executor; after it, this would be true in every
    // case and a view without a main executor would start refreshing.
    refreshes_ = executor != nullptr;
    // The state needs an executor by reference, so the view makes its own when neither source
    // gives one. ownExecutor_ is declared before state_ and is therefore destroyed after it.
    if (executor == nullptr) {
        ownExecutor_ = std::make_unique<OwningThreadExecutor>();
        executor = ownExecutor_.get();
    }
    SettingsViewState::Sources sources;
    sources.sampleMemory = callbacks_.sampleMemory;
    // Left empty without a workspace. The lambda keeps the bare pointer, so the workspace must
    // outlive the state.
    if (workspace != nullptr) sources.refreshLocalMemoryStatus = [workspace] { return workspace->refreshLocalMemoryStatus(); };
    state_ = std::make_unique<SettingsViewState>(*executor, std::move(sources));
    // Opened before the observer below is registered, so this choice reaches the screen through
    // the direct showSelectedPage call at the end of the constructor.
    state_->open(initialCategory);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    splitter_->setObjectName("settings-splitter");
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);

    sidebar_->setObjectName("settings-sidebar");
    sidebar_->setAccessibleName(tr("Settings categories"));
    sidebar_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setSpacing(2);
    sidebar_->setAutoFillBackground(true);
    // Rows are added in the order of allSettingsCategories; the icon loop and the row handler
    // below index that same array by row number.
    for (const SettingsCategory category : allSettingsCategories) {
        auto* item = new QListWidgetItem(qt(sidebarTitleOf(category)), sidebar_);
        item->setData(Qt::UserRole, qt(rawValueOf(category)));
    }
    // The symbols take the rows' text colour, and take it again when the skin changes.
    SymbolIcon::followTextColour(*sidebar_, QPalette::Text, [this](const QColor& colour) {
        // Needs the rows to exist already, which is why the colour is followed after the loop that
        // adds them.
        for (std::size_t row = 0; row < allSettingsCategories.size(); ++row) {
            QIcon icon = SymbolIcon::icon(symbolOf(allSettingsCategories[row]), colour);
            if (icon.isNull()) {
                // Keeps the titles aligned where the desktop has no picture for the symbol.
                QPixmap blank(sidebar_->iconSize().isValid() ? sidebar_->iconSize() : QSize(16, 16));
                blank.fill(Qt::transparent);
                icon = QIcon(blank);
            }
            sidebar_->item(static_cast<int>(row))->setIcon(icon);
        }
    });
    splitter_->addWidget(sidebar_);
    splitter_->addWidget(pages_);
    // A wider window gives its extra width to the pages, while the sidebar keeps its own.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    outer->addWidget(splitter_);
    closeProtection_ = new SettingsWindowCloseProtection(callbacks_.maintenanceCoordinator ? callbacks_.maintenanceCoordinator() : nullptr, this);
    // A child created last stacks above its siblings, so without this the protection would lie
    // over the splitter.
    closeProtection_->lower();
    fitSidebar();

    // The signal reports later changes alone, so the present visibility is applied by hand first.
    sidebar_->setVisible(sidebarState_.isVisible());
    connect(&sidebarState_, &SettingsSidebarState::visibilityChanged, sidebar_, &QWidget::setVisible);
    connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Qt reports row -1 when the list has no current row; the check keeps that from indexing
        // the array and leaves the category as it was.
        if (row >= 0 && row < static_cast<int>(allSettingsCategories.size())) selectCategory(allSettingsCategories[static_cast<std::size_t>(row)]);
    });
    // Acts once the change is done, because showSelectedPage reads the category back from the
    // state and needs the new value.
    categoryChanges_ = state_->registrar.observe("selectedCategory", [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) showSelectedPage();
    });
    // The view is not visible yet, so this builds and selects the page without reporting it as
    // appeared; showEvent does that later.
    showSelectedPage();
    setFocusProxy(sidebar_);
}

// The order matters: the page is told it disappears while its pointer is still good, and the
// observer is dropped before the stack it would use is deleted.
SettingsView::~SettingsView() {
    // Replaced or torn down: the page leaves the screen and the refresh ends.
    setAppeared(std::nullopt);
    if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
    categoryChanges_.reset();
    state_->stopRefreshing();
    // The pages go before the state they show.
    delete pages_;
    pages_ = nullptr;
}

SettingsCategory SettingsView::selectedCategory() const { return state_->selectedCategory(); }

// Sets the sidebar's limits, width and colours from the theme. With no theme widths the limits are
// 200 and 320 and the ideal 230: titles needing 180 give a minimum of 200 and a width of 230,
// titles needing 260 give 260 for both, and titles needing 400 stop at 320.
void SettingsView::fitSidebar() {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    // As wide as the longest title at the present font size, within the theme's limits.
    const int minimum = theme.sidebarMinimumWidth > 0 ? static_cast<int>(theme.sidebarMinimumWidth) : 200;
    // Never below the minimum, since std::clamp requires its lower bound not to exceed its upper
    // one.
    const int maximum = std::max(minimum, theme.sidebarMaximumWidth > 0 ? static_cast<int>(theme.sidebarMaximumWidth) : 320);
    const int ideal = theme.sidebarIdealWidth > 0 ? static_cast<int>(theme.sidebarIdealWidth) : 230;
    const int fits = sidebar_->sizeHintForColumn(0) + 2 * sidebar_->frameWidth() + 16;
    sidebar_->setMinimumWidth(std::clamp(fits, minimum, maximum));
    sidebar_->setMaximumWidth(maximum);
    const QList<int> sizes = splitter_->sizes();
    if (!sizes.isEmpty()) {
        // The pages get what the sidebar leaves: a total of 1000 with a width of 230 is split 230
        // and 770. Before the first layout the sizes can be 0, so the remainder is held at 0 or
        // more, and showEvent fits again.
        const int total = std::max(1, sizes.value(0) + sizes.value(1));
        const int width = std::clamp(std::max(ideal, fits), minimum, maximum);
        splitter_->setSizes({width, std::max(0, total - width)});
    }
    QPalette palette = sidebar_->palette();
    if (theme.sidebar.isValid()) {
        palette.setColor(QPalette::Base, theme.sidebar);
        palette.setColor(QPalette::Window, theme.sidebar);
    }
    // Changes the palette of the sidebar, not of this view, so it does not lead back into
    // changeEvent.
    sidebar_->setPalette(palette);
}

void SettingsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) fitSidebar();
}

// Writes the state and nothing else; the observer set up in the constructor changes the page, so
// clicks and calls from outside take the same path.
void SettingsView::selectCategory(SettingsCategory category) { state_->selectedCategory.set(category); }

void SettingsView::showSelectedPage() {
    const SettingsCategory category = state_->selectedCategory();
    // The enumerator's value serves as the row, so the enumeration and allSettingsCategories must
    // keep the same order.
    const int row = static_cast<int>(category);
    // Moving the row calls selectCategory again with the same category. The comparison ends that
    // circle, because the row already matches by then.
    if (sidebar_->currentRow() != row) sidebar_->setCurrentRow(row);
    // Looked up after the row has moved, so a page built by a nested call is found here and not
    // built twice.
    QWidget* page = this->page(category);
    if (page == nullptr) {
        page = makePage(category);
        page->setProperty("settingsCategory", qt(rawValueOf(category)));
        builtPages_[category] = page;
        pages_->addWidget(page);
    }
    pages_->setCurrentWidget(page);
    // Comes after the page is built, because setAppeared reaches the page through the pointers
    // makePage fills in.
    updatePresence();
}

// Looks up without building, so a category not yet chosen gives null.
QWidget* SettingsView::page(SettingsCategory category) const {
    const auto found = builtPages_.find(category);
    return found == builtPages_.end() ? nullptr : found->second;
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QWidget* window = this->window();
    // Moves the filter when the view has come under another top-level window. A view that is its
    // own window has nothing to watch.
    if (window != watchedWindow_) {
        if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window != this ? window : nullptr;
        if (watchedWindow_ != nullptr) watchedWindow_->installEventFilter(this);
    }
    fitSidebar();
    updatePresence();
}

void SettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hide the window system sends for minimising leaves the view visible; any other takes it
    // off screen.
    QTimer::singleShot(0, this, [this] { updatePresence(); });
    if (!event->spontaneous()) updatePresence();
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ &&
        (event->type() == QEvent::WindowStateChange || event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        // A filter sees the event before the window handles it, so the window's state is read on
        // the next turn of the event loop.
        QTimer::singleShot(0, this, [this] { updatePresence(); });
    }
    // The event is observed, not consumed, and goes on to the window.
    return QWidget::eventFilter(watched, event);
}

// Derives two separate answers from the window's present state. A minimised window still counts as
// visible, so its category stays appeared while the refresh stops. Repeated calls are expected, as
// several events lead here.
void SettingsView::updatePresence() {
    const bool visible = isVisible();
    const bool minimised = window() != nullptr && window()->isMinimized();
    setAppeared(visible ? std::optional<SettingsCategory>(state_->selectedCategory()) : std::nullopt);
    if (!refreshes_) return;
    if (visible && !minimised) {
        state_->startRefreshing();
    } else {
        state_->stopRefreshing();
    }
}

// Reports the old category's disappearance before the new one's appearance. Going from Advanced to
// Models tells the Advanced page, emits pageDisappeared, then tells the Models page and emits
// pageAppeared; an unchanged category returns at once.
void SettingsView::setAppeared(std::optional<SettingsCategory> category) {
    if (appeared_ == category) return;
    const std::optional<SettingsCategory> previous = appeared_;
    // Stored before anyone is told, so a listener that asks for appearedCategory gets the new
    // answer.
    appeared_ = category;
    if (previous) {
        // The pointer stays null when the category fell back to a page with a heading alone, so
        // each is checked.
        if (*previous == SettingsCategory::advanced && advancedPage_ != nullptr) advancedPage_->pageDisappeared();
        if (*previous == SettingsCategory::models && modelsPage_ != nullptr) modelsPage_->pageDisappeared();
        if (*previous == SettingsCategory::reader && readerPage_ != nullptr) readerPage_->pageDisappeared();
        emit pageDisappeared(*previous);
    }
    if (category) {
        if (*category == SettingsCategory::advanced && advancedPage_ != nullptr) advancedPage_->pageAppeared();
        if (*category == SettingsCategory::models && modelsPage_ != nullptr) modelsPage_->pageAppeared();
        if (*category == SettingsCategory::companion && companionPage_ != nullptr) companionPage_->pageAppeared();
        emit pageAppeared(*category);
    }
}

// None until the General page has been built.
KORVELSkinOptionCard* SettingsView::skinCard(KORVELInterfaceSkin skin) const {
    return generalPage_ != nullptr ? generalPage_->skinCard(skin) : nullptr;
}

QWidget* SettingsView::framed(SettingsCategory category, QWidget* content) {
    auto* frame = new SettingsPageFrame(qt(pageTitleOf(category)), qt(pageSubtitleOf(category)), content);
    frame->setObjectName("settings-page-frame-" + qt(rawValueOf(category)));
    QScrollArea* scroll = settingsPageScrollArea(frame);
    scroll->setObjectName("settings-page-" + qt(rawValueOf(category)));
    return scroll;
}

// Tries the real page for the category and falls through to the plain heading at the end when
// something it needs is absent. The callbacks are asked at this moment, and showSelectedPage keeps
// the result, so a source that turns up later does not alter a page already built.
QWidget* SettingsView::makePage(SettingsCategory category) {
    if (category == SettingsCategory::maintenance) {
        if (QWidget* page = makeMaintenancePage()) return page;
    }
    if (category == SettingsCategory::client && callbacks_.providerConnections) {
        if (ProviderConnectionStore* store = callbacks_.providerConnections()) {
            ProviderSettingsView::EditorEnvironment environment;
            if (callbacks_.privateModePreferences) environment.privateMode = callbacks_.privateModePreferences();
            auto* pane = new ProviderSettingsView(*store, nullptr, std::move(environment));
            // This pane is not put in a SettingsPageFrame, so it sets its own margins.
            pane->setContentsMargins(16, 12, 16, 12);
            QScrollArea* page = settingsPageScrollArea(pane);
            page->setObjectName("settings-page-" + qt(rawValueOf(category)));
            return page;
        }
    }
    if (category == SettingsCategory::models && callbacks_.defaults) {
        if (WorkspaceModel* workspace = callbacks_.workspace ? callbacks_.workspace() : nullptr) {
            ModelsSettingsPage::Options options;
            options.sampleMemory = callbacks_.sampleMemory;
            options.setupAssistant = &setupAssistant_;
            // The option stays empty without the callback, so the page can tell whether it has
            // one. The lambda holds its own copy and asks for the model roles step.
            if (callbacks_.openLocalModelVerification) {
                options.openLocalModelVerification = [open = callbacks_.openLocalModelVerification] { open(KORVELSetupStep::modelRoles); };
            }
            options.alerts = callbacks_.alerts;
            modelsPage_ = new ModelsSettingsPage(*workspace, callbacks_.defaults, *state_, std::move(options));
            return modelsPage_;
        }
    }
    if (category == SettingsCategory::advanced && callbacks_.defaults) {
        advancedPage_ = new AdvancedSettingsPage(callbacks_.defaults, *state_,
                                                 callbacks_.privateModePreferences ? callbacks_.privateModePreferences() : nullptr,
                                                 callbacks_.workspace ? callbacks_.workspace() : nullptr);
        return advancedPage_;
    }
    if (category == SettingsCategory::personalisation) {
        KORVELPersonalisationPreferences* preferences = callbacks_.personalisationPreferences ? callbacks_.personalisationPreferences() : nullptr;
        WorkspaceModel* workspace = callbacks_.workspace ? callbacks_.workspace() : nullptr;
        // The shared preference wins; the workspace's is a substitute when the callback is missing
        // or returns null.
        if (preferences == nullptr && workspace != nullptr) preferences = &workspace->personalisationPreferences();
        if (preferences != nullptr) {
            personalisationPage_ = new PersonalisationSettingsPage(*preferences, callbacks_.defaults, *state_);
            return personalisationPage_;
        }
    }
    if (category == SettingsCategory::reader && callbacks_.reader) {
        if (ReaderService* reader = callbacks_.reader()) {
            WorkspaceModel* workspace = callbacks_.workspace ? callbacks_.workspace() : nullptr;
            // The workspace's companion answers the profile editor's voice-input check; it
            // outlives every Settings content.
            std::shared_ptr<CompanionDesktopState> companion;
            // Shares ownership with an empty pointer, so this one points at the workspace's
            // companion but never deletes it.
            if (workspace != nullptr) companion = std::shared_ptr<CompanionDesktopState>(std::shared_ptr<void>(), &workspace->companionDesktopState());
            readerPage_ = new ReaderSettingsPage(*reader, *state_, workspace, std::move(companion));
            return readerPage_;
        }
    }
    if (category == SettingsCategory::companion) {
        if (WorkspaceModel* workspace = callbacks_.workspace ? callbacks_.workspace() : nullptr) {
            companionPage_ = new CompanionSettingsPage(*workspace, workspace->companionDesktopState(), *state_,
                                                       callbacks_.reader ? callbacks_.reader() : nullptr, callbacks_.companion);
            return companionPage_;
        }
    }
    if (category == SettingsCategory::info) {
        infoPage_ = new InfoSettingsPage(*state_, callbacks_.announcements ? callbacks_.announcements() : nullptr,
                                         callbacks_.bundle != nullptr ? *callbacks_.bundle : KORVELBundleInfo::main());
        return infoPage_;
    }
    if (category == SettingsCategory::general) {
        generalPage_ = new GeneralSettingsPage(appearance_, callbacks_.launchPreferences ? callbacks_.launchPreferences() : nullptr);
        return generalPage_;
    }
    return framed(category, nullptr);
}

// Returns null unless workspace, coordinator, folder chooser and alerts are all there; makePage
// then falls back to the heading.
QWidget* SettingsView::makeMaintenancePage() {
    WorkspaceModel* workspace = callbacks_.workspace ? callbacks_.workspace() : nullptr;
    KORVELMaintenanceCoordinator* coordinator = callbacks_.maintenanceCoordinator ? callbacks_.maintenanceCoordinator() : nullptr;
    FolderChooser* folders = callbacks_.folderChooser ? callbacks_.folderChooser() : nullptr;
    if (workspace == nullptr || coordinator == nullptr || folders == nullptr || callbacks_.alerts == nullptr) return nullptr;
    maintenanceModel_ = std::make_unique<MaintenancePageModel>(*workspace, *coordinator, *folders, *callbacks_.alerts, nullptr,
                                                               MaintenancePageModel::Actions{});
    // The caller's hook runs before the state is attached and before the page exists, so the page
    // is built from a model already configured.
    if (callbacks_.configureMaintenancePage) callbacks_.configureMaintenancePage(*maintenanceModel_);
    maintenanceModel_->setSettingsViewState(state_.get());
    maintenancePage_ = new MaintenancePage(*maintenanceModel_, callbacks_.revealInFileManager);
    return maintenancePage_;
}

}  // namespace korvel
