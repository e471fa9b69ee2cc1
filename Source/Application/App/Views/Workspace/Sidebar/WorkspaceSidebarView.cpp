/*
 * Builds one window's sidebar out of Qt widgets and keeps it in step with the workspace model, the
 * window state and the companion preferences. Changes arrive through observation bridges: content
 * or search text leads to a full reload of the list, while a new selection only repaints it and
 * picks the companion's animation again. User input goes the other way, through the sidebar model,
 * which updates the workspace or the window state. Menu actions leave their requests in the
 * sidebar model's dialog state, and one later step turns these into alerts or the name sheet. A
 * flag raised during a reload keeps the list's own signals from being taken for user input.
 */
#include "Views/Workspace/Sidebar/WorkspaceSidebarView.h"

#include <QAction>
#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Application/KORVELAlert.h"
#include "Application/MainMenuLayout.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Companion/CompanionPreferences.h"
#include "Views/Shell/AlertPresenter.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/Sidebar/SidebarItemModel.h"
#include "Views/Workspace/Sidebar/SidebarNameSheet.h"
#include "Views/Workspace/Sidebar/SidebarRowDelegate.h"
#include "Views/Workspace/DefaultCompanionLauncher.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarBrandHeader.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarList.h"

namespace korvel {

namespace {

// The byte count is passed along, so text with a zero byte inside is converted whole.
QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The record behind a header line.
template <class Record>
const Record* findByID(const std::vector<Record>& records, const std::optional<UUID>& id) {
    // A line that carries no identifier finds no record, the same result as an identifier that is
    // no longer in the list.
    if (!id) return nullptr;
    for (const Record& record : records) {
        // The pointer leads into the vector passed in, so it is good only while that vector lives
        // and stays unchanged.
        if (record.id == *id) return &record;
    }
    return nullptr;
}

}  // namespace

// An alert presenter is created here only when the caller passes none; a passed one is borrowed
// and must outlive the view. The reference to the presenter in use is bound from the owned one, so
// the owned one has to be initialized first, which the members' declaration order decides. The
// model, window state and preferences are borrowed too.
WorkspaceSidebarView::WorkspaceSidebarView(WorkspaceModel& model, WorkspaceWindowState& windowState,
                                           CompanionPreferences& companionPreferences, KORVELAlertPresenting* alerts, Actions actions,
                                           QWidget* parent)
    : QWidget(parent),
      workspace_(model),
      windowState_(windowState),
      companionPreferences_(companionPreferences),
      ownAlerts_(alerts ? nullptr : std::make_unique<AlertPresenter>(this)),
      alerts_(alerts ? *alerts : *ownAlerts_),
      actions_(std::move(actions)),
      model_(std::make_unique<WorkspaceSidebarModel>(model, windowState)) {
    setObjectName(QStringLiteral("workspace-sidebar"));
    setAutoFillBackground(true);
    setMinimumWidth(220);
    setMaximumWidth(360);
    // The sidebar model asks this on each animation choice and keeps no copy, so a changed
    // preference takes effect at the next refresh.
    model_->showsSidebarCompanion = [this] { return companionPreferences_.showsSidebarCompanion(); };
    model_->copyToPasteboard = [](const std::string& text) { QGuiApplication::clipboard()->setText(qs(text)); };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    header_ = new WorkspaceSidebarBrandHeader(companionPreferences_, actions_.openDefaultCompanion, actions_.openInfoSettings, this);
    header_->launcher()->setSpriteClock(&model.mainExecutor());
    outer->addWidget(header_);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);
    outer->addLayout(column, 1);

    heading_ = new QLabel(QStringLiteral("Sessions"), this);
    heading_->setObjectName(QStringLiteral("sessions-heading"));
    heading_->setTextFormat(Qt::PlainText);
    column->addWidget(heading_);

    newSession_ = new QPushButton(QStringLiteral("New Session"), this);
    newSession_->setObjectName(QStringLiteral("new-session-header"));
    // The key is taken from the main menu's layout, so the tool tip follows the menu. Native text
    // is the platform's own notation: Ctrl+N, for instance, reads as ⌘N on macOS.
    const QString newSessionKey = QKeySequence(qs(std::string(MainMenuLayout::keyOf(MainMenuAction::createSession)))).toString(QKeySequence::NativeText);
    newSession_->setToolTip(QStringLiteral("Create a new Session (%1)").arg(newSessionKey));
    newSession_->setAccessibleName(QStringLiteral("New Session"));
    newSession_->setMinimumHeight(32);
    SymbolIcon::assign(*newSession_, "plus");
    column->addWidget(newSession_);
    connect(newSession_, &QPushButton::clicked, this, [this] { model_->createNewSession(); });

    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("session-search"));
    search_->setPlaceholderText(QStringLiteral("Search session titles\u2026"));
    search_->setAccessibleName(QStringLiteral("Search session titles"));
    search_->setClearButtonEnabled(true);
    // The stored text goes in before the signal is connected, so filling the field does not write
    // back to the window state.
    search_->setText(qs(windowState_.sessionSearchText()));
    column->addWidget(search_);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        const std::string value = text.toStdString();
        // Field and window state update each other. Writing only on a difference ends the round
        // trip: typing sets the state, the search bridge reports it, and the field already holds
        // that text.
        if (value != windowState_.sessionSearchText()) windowState_.sessionSearchText.set(value);
    });

    list_ = new WorkspaceSidebarList(this);
    // A Session moving up trades the lines it passes in place: the tree view would lay out every
    // line of the list again for a move.
    items_ = new SidebarItemModel(list_, SidebarItemModel::defaultMaximumSignalledChanges, SidebarItemModel::LeafMoves::rewritten);
    delegate_ = new SidebarRowDelegate(list_);
    // Selection and emphasis are handed over as functions, so a repaint is enough to show a change
    // in either, without touching the nodes.
    delegate_->selectedSessionID = [this] { return selectedSessionText_; };
    delegate_->isEmphasized = [this] { return list_->hasFocus() && list_->isActiveWindow(); };
    list_->setModel(items_);
    list_->setItemDelegate(delegate_);
    column->addWidget(list_, 1);
    items_->setDropHandler([this](const std::vector<std::string>& dropped, const std::optional<UUID>& notebookID,
                                  const std::optional<UUID>& folderID) { return model_->moveDraggedItems(dropped, notebookID, folderID); });

    newNotebook_ = new QToolButton;
    newNotebook_->setObjectName(QStringLiteral("new-project"));
    newNotebook_->setToolTip(QStringLiteral("New Notebook"));
    newNotebook_->setAccessibleName(QStringLiteral("New Notebook"));
    newNotebook_->setAutoRaise(true);
    SymbolIcon::assign(*newNotebook_, "folder.badge.plus");
    // The Notebooks header is looked up by key whenever its place is needed, since a stored index
    // could go stale when the nodes are replaced.
    list_->setTrailingButton(newNotebook_, [this] { return items_->indexForKey(SidebarNodeKey::section(WorkspaceSidebarSection::notebooks)); });
    connect(newNotebook_, &QToolButton::clicked, this, [this] {
        // This only records the request in the sidebar model; the next call opens the sheet. No
        // menu is open here, so it need not be queued.
        model_->startNewNotebook();
        presentPendingDialogs();
    });

    setTabOrder(newSession_, search_);
    setTabOrder(search_, list_);
    setTabOrder(list_, newNotebook_);

    // The selection model belongs to the item model set above. Connecting before that call, or
    // setting another item model later, would leave this handler on the wrong object.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) { currentLineChanged(current); });
    // Clicking the line that is already current does not emit currentChanged. This connection lets
    // such a click select the Session again after the window's selection went elsewhere.
    connect(list_, &QTreeView::clicked, this, [this](const QModelIndex& index) { currentLineChanged(index); });
    connect(list_, &WorkspaceSidebarList::menuRequested, this, &WorkspaceSidebarView::showMenu);
    const auto remember = [this](bool expanded) {
        return [this, expanded](const QModelIndex& index) {
            // Lines that open or close during a reload are not the user's choice. Recording them
            // would replace the defaults with whatever the rebuild happened to do.
            if (restoring_) return;
            // The choice is stored under the node's key, not its index, so it still applies after
            // the line was removed and came back.
            if (const SidebarNode* node = items_->node(index)) expansion_[node->key] = expanded;
        };
    };
    connect(list_, &QTreeView::expanded, this, remember(true));
    connect(list_, &QTreeView::collapsed, this, remember(false));

    // These four names are what a reload depends on: the rows, Notebooks and Folders for the list,
    // and the build profile for the brand header.
    contentBridge_ = new ObservationBridge(workspace_.registrar(), {"sidebarSessions", "projects", "notebookFolders", "buildProfile"}, this);
    connect(contentBridge_, &ObservationBridge::changed, this, &WorkspaceSidebarView::reload);
    // The search text changes the list; the selection only how it is drawn and the companion.
    searchBridge_ = new ObservationBridge(windowState_.registrar(), {"sessionSearchText"}, this);
    connect(searchBridge_, &ObservationBridge::changed, this, [this] {
        const QString text = qs(windowState_.sessionSearchText());
        // Setting a line edit's text moves the cursor to the end and drops the undo history, so
        // equal text is left alone while the user types.
        if (search_->text() != text) search_->setText(text);
        reload();
    });
    selectionBridge_ = new ObservationBridge(windowState_.registrar(), {"selectedSessionID"}, this);
    connect(selectionBridge_, &ObservationBridge::changed, this, [this] {
        refreshSelection();
        refreshAnimation();
    });
    // No names are given, because the values to watch depend on the Session chosen;
    // refreshAnimation tracks its reads through this bridge. It covers the workspace only, so the
    // selection and the preferences have their own observers.
    animationBridge_ = new ObservationBridge(workspace_.registrar(), this);
    connect(animationBridge_, &ObservationBridge::changed, this, &WorkspaceSidebarView::refreshAnimation);
    preferencesSubscription_ = companionPreferences_.changes().observe([this] { refreshAnimation(); });

    applyAppearance();
    reload();
}

WorkspaceSidebarView::~WorkspaceSidebarView() = default;

// The preferred width of 300 lies within the limits of 220 and 360 set in the constructor.
QSize WorkspaceSidebarView::sizeHint() const { return {300, 780}; }

SidebarNameSheet* WorkspaceSidebarView::nameSheet() const { return nameSheet_; }

// Theme and typography are looked up for this widget at each call, so the result can differ once
// it has another parent. Running it repeatedly is harmless.
void WorkspaceSidebarView::applyAppearance() {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(this);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, theme.sidebar);
    setPalette(colours);
    heading_->setFont(typography.font(KORVELTextStyle::largeTitle, KORVELFontWeight::bold, KORVELFontVariant::proportional));
    delegate_->setAppearance(theme, typography);
    header_->setAppearance(theme, typography);
    list_->viewport()->update();
}

void WorkspaceSidebarView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Setting the palette in applyAppearance raises a palette change of its own, so that event is
    // not among the ones answered here.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange) applyAppearance();
}

void WorkspaceSidebarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    applyAppearance();
}

// Replaces the nodes and then puts back what the replacement may disturb: open groups, the current
// line, the trailing button and the drawn selection. The order matters, since the later steps look
// lines up in the new nodes.
void WorkspaceSidebarView::reload() {
    header_->setVisible(model_->showsBrandHeader());
    const SidebarNode* current = items_->node(list_->currentIndex());
    // The key is copied out because the node it comes from may not survive setNodes.
    const std::optional<SidebarNodeKey> currentKey = current ? std::optional(current->key) : std::nullopt;
    // When the current line is removed, Qt can make a neighbour current. Without the flag,
    // currentLineChanged would then select that neighbour's Session in the window.
    restoring_ = true;
    restoreExpansion(items_->setNodes(model_->sectionsForUpdate()));
    // A current line that was removed for a moment (a search typed and cleared) comes back.
    const SidebarNode* now = items_->node(list_->currentIndex());
    if (currentKey && (now == nullptr || now->key != *currentKey)) {
        const QModelIndex restored = items_->indexForKey(*currentKey);
        // NoUpdate moves the current line alone and leaves the view's selected lines as they are;
        // the highlighted Session comes from the window state instead.
        if (restored.isValid()) list_->selectionModel()->setCurrentIndex(restored, QItemSelectionModel::NoUpdate);
    }
    restoring_ = false;
    list_->placeTrailingButton();
    refreshSelection();
    refreshAnimation();
}

bool WorkspaceSidebarView::isExpandedByDefault(const SidebarNode& node) const {
    if (node.kind != SidebarNode::Kind::sectionHeader) return false;  // Notebooks and Folders start closed
    // Pinned, Notebooks and History therefore start open and Archive starts closed.
    return node.section != WorkspaceSidebarSection::archive;
}

void WorkspaceSidebarView::restoreExpansion(const std::vector<QModelIndex>& groups) {
    for (const QModelIndex& index : groups) {
        const SidebarNode* node = items_->node(index);
        if (node == nullptr) continue;
        const auto found = expansion_.find(node->key);
        // Only groups the user has opened or closed have an entry. An Archive header without one
        // stays closed; once opened by hand, its entry is true and wins over the default at later
        // reloads.
        const bool expanded = found == expansion_.end() ? isExpandedByDefault(*node) : found->second;
        if (expanded != list_->isExpanded(index)) list_->setExpanded(index, expanded);
    }
}

void WorkspaceSidebarView::refreshSelection() {
    const auto selected = windowState_.selectedSessionID();
    const QString text = selected ? qs(selected->uuidString()) : QString();
    // Reloads and line changes call this often, so an unchanged selection costs no repaint. With
    // nothing selected the text is empty.
    if (text != selectedSessionText_) {
        selectedSessionText_ = text;
        list_->viewport()->update();
    }
}

void WorkspaceSidebarView::refreshAnimation() {
    // Tracking has to wrap the choice itself, so that the bridge learns which workspace values
    // this animation came from and reports when they change.
    const CompanionAnimation animation = animationBridge_->track([&] { return model_->sidebarCompanionAnimation(); });
    header_->setCompanionAnimation(animation);
}

void WorkspaceSidebarView::currentLineChanged(const QModelIndex& current) {
    if (restoring_) return;
    const SidebarNode* node = items_->node(current);
    // Headers and lines without a row leave the window's selection alone, so moving through them
    // with the arrow keys keeps the open Session.
    if (node == nullptr || node->kind != SidebarNode::Kind::session || !node->session) return;
    model_->selectSession(node->session->id);
    // The highlight is updated right here, whenever the selection bridge may report. Its later
    // call finds the same text and does nothing.
    refreshSelection();
}

// Notebook and Folder lines carry only identifiers, so their records are looked up when the menu
// is asked for. If a record has gone, or the line is of another kind, the menu is empty and
// showMenu opens nothing.
SidebarMenu WorkspaceSidebarView::menuData(const QModelIndex& index) {
    const SidebarNode* node = items_->node(index);
    if (node == nullptr) return {};
    switch (node->kind) {
        case SidebarNode::Kind::session: return model_->sessionMenu(*node->session);
        case SidebarNode::Kind::notebookHeader:
            if (const auto* notebook = findByID(workspace_.projects(), node->notebookID)) return model_->notebookMenu(*notebook);
            return {};
        case SidebarNode::Kind::folderHeader:
            if (const auto* folder = findByID(workspace_.notebookFolders(), node->folderID)) {
                // Folder menus need the Notebook too, so a Folder line must carry both
                // identifiers.
                return model_->folderMenu(*folder, *node->notebookID);
            }
            return {};
        default: return {};
    }
}

std::unique_ptr<QMenu> WorkspaceSidebarView::makeMenu(const SidebarMenu& entries, QWidget* parent) {
    auto menu = std::make_unique<QMenu>(parent);
    // A std::function is used because the lambda calls itself for submenus. It captures itself by
    // reference, which holds because it runs only within this call.
    std::function<void(QMenu&, const SidebarMenu&)> fill = [&](QMenu& target, const SidebarMenu& items) {
        for (const SidebarMenuEntry& item : items) {
            switch (item.kind) {
                case SidebarMenuEntry::Kind::divider: target.addSeparator(); break;
                case SidebarMenuEntry::Kind::submenu: {
                    QMenu* submenu = target.addMenu(qs(item.title));
                    if (!item.symbol.empty()) submenu->setIcon(SymbolIcon::icon(item.symbol));
                    // An icon does not tell which symbol it was made from, so the name is kept on
                    // the action as a property.
                    submenu->menuAction()->setProperty(SymbolIcon::symbolProperty, qs(item.symbol));
                    fill(*submenu, item.entries);
                    break;
                }
                case SidebarMenuEntry::Kind::action: {
                    QAction* action = target.addAction(qs(item.title));
                    if (!item.symbol.empty()) action->setIcon(SymbolIcon::icon(item.symbol));
                    action->setProperty(SymbolIcon::symbolProperty, qs(item.symbol));
                    action->setProperty("destructive", item.isDestructive);
                    if (!item.identifier.empty()) action->setObjectName(qs(item.identifier));
                    // The callback is copied, since the returned menu may outlive the entries it
                    // was built from.
                    const auto run = item.action;
                    // The callback may only note a request, such as the Session to delete. The
                    // dialogs are queued, so they open from the event loop and not inside the
                    // menu's own handling; with the view as receiver, the queued call is dropped
                    // if the view is destroyed first.
                    connect(action, &QAction::triggered, this, [this, run] {
                        if (run) run();
                        // After the menu has closed.
                        QMetaObject::invokeMethod(this, &WorkspaceSidebarView::presentPendingDialogs, Qt::QueuedConnection);
                    });
                    break;
                }
            }
        }
    };
    fill(*menu, entries);
    return menu;
}

void WorkspaceSidebarView::showMenu(const QModelIndex& index, const QPoint& globalPosition) {
    const SidebarMenu entries = menuData(index);
    if (entries.empty()) return;
    const auto menu = makeMenu(entries, this);
    // Blocks until the menu closes, which keeps the menu alive while its action runs; it is
    // destroyed on return.
    menu->exec(globalPosition);
}

// Works purely from the sidebar model's dialog state, so it can follow any menu action and does
// nothing when no request is pending.
void WorkspaceSidebarView::presentPendingDialogs() {
    if (const auto alert = model_->sessionDeleteAlert()) {
        const KORVELAlertResponse response = alerts_.present(*alert);
        // Only index 1 deletes. Index 0 is Cancel, and any other answer also takes the cancelling
        // branch, which clears the request so that it is not shown again.
        if (response.buttonIndex == WorkspaceSidebarModel::deleteConfirmButton) {
            model_->confirmSessionDelete();
        } else {
            model_->cancelSessionDelete();
        }
    }
    if (const auto alert = model_->projectDeleteAlert()) {
        const KORVELAlertResponse response = alerts_.present(*alert);
        if (response.buttonIndex == WorkspaceSidebarModel::deleteConfirmButton) {
            model_->confirmProjectDelete();
        } else {
            model_->cancelProjectDelete();
        }
    }
    // The state stays set while the sheet is open, so a second call would otherwise put another
    // sheet on top of the first.
    if (model_->isNameSheetPresented() && !nameSheet_) {
        auto* sheet = new SidebarNameSheet(*model_, window());
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        nameSheet_ = sheet;
        // The sheet deletes itself on closing. Clearing the pointer here lets the next request
        // open a new one.
        connect(sheet, &SidebarNameSheet::finished_, this, [this] { nameSheet_ = nullptr; });
        sheet->open();
    }
}

}  // namespace korvel
