#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "Foundation/ChangeNotifier.h"
#include "Views/Workspace/Sidebar/SidebarMenu.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarModel.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace korvel {

class AlertPresenter;
class CompanionPreferences;
class KORVELAlertPresenting;
class ObservationBridge;
class SidebarItemModel;
class SidebarNameSheet;
class SidebarRowDelegate;
class WorkspaceSidebarBrandHeader;
class WorkspaceSidebarList;

// The sidebar column of a workspace window: the brand header (with a build profile), the heading
// "Sessions", "New Session", the search field and one list with the sections Pinned, Notebooks,
// History and Archive. The list's selection is the window's selected Session and the field edits
// the window's search text. It shows the name sheet and the delete confirmations its menus ask
// for. Groups keep their expansion per Notebook, Folder and section for the life of the view.
//
// Main thread only (the workspace model's executor); the model, the window state and the alert
// presenter must outlive the view.
class WorkspaceSidebarView final : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> openInfoSettings;
        std::function<void()> openDefaultCompanion;
    };

    // Without `alerts` the view shows its confirmations in message boxes of its own.
    WorkspaceSidebarView(WorkspaceModel& model, WorkspaceWindowState& windowState, CompanionPreferences& companionPreferences,
                         KORVELAlertPresenting* alerts, Actions actions, QWidget* parent = nullptr);
    ~WorkspaceSidebarView() override;

    WorkspaceSidebarModel& sidebarModel() { return *model_; }
    SidebarItemModel* itemModel() const { return items_; }
    WorkspaceSidebarList* list() const { return list_; }
    QLineEdit* searchField() const { return search_; }
    QPushButton* newSessionButton() const { return newSession_; }
    QToolButton* newNotebookButton() const { return newNotebook_; }
    WorkspaceSidebarBrandHeader* brandHeader() const { return header_; }
    // The open name sheet, if any.
    SidebarNameSheet* nameSheet() const;

    // Rebuilds the list from the model now (it also follows every change on its own, once per
    // event-loop turn).
    void reload();
    // The menu data of a line; empty for lines without a menu.
    SidebarMenu menuData(const QModelIndex& index);
    // The menu a menu's data becomes; triggering an entry runs it, then shows what it asked for.
    std::unique_ptr<QMenu> makeMenu(const SidebarMenu& entries, QWidget* parent = nullptr);
    // Shows the confirmation or the name sheet the sidebar's state asks for.
    void presentPendingDialogs();

    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void applyAppearance();
    void refreshSelection();
    void refreshAnimation();
    void restoreExpansion(const std::vector<QModelIndex>& groups);
    void currentLineChanged(const QModelIndex& current);
    void showMenu(const QModelIndex& index, const QPoint& globalPosition);
    bool isExpandedByDefault(const SidebarNode& node) const;

    WorkspaceModel& workspace_;
    WorkspaceWindowState& windowState_;
    CompanionPreferences& companionPreferences_;
    std::unique_ptr<AlertPresenter> ownAlerts_;
    KORVELAlertPresenting& alerts_;
    Actions actions_;
    std::unique_ptr<WorkspaceSidebarModel> model_;
    WorkspaceSidebarBrandHeader* header_;
    QLabel* heading_;
    QPushButton* newSession_;
    QLineEdit* search_;
    WorkspaceSidebarList* list_;
    SidebarItemModel* items_;
    SidebarRowDelegate* delegate_;
    QToolButton* newNotebook_;
    QPointer<SidebarNameSheet> nameSheet_;
    ObservationBridge* contentBridge_;
    ObservationBridge* searchBridge_;
    ObservationBridge* selectionBridge_;
    ObservationBridge* animationBridge_;
    // Each group's expansion, by its node key, as the user left it.
    std::unordered_map<SidebarNodeKey, bool> expansion_;
    QString selectedSessionText_;
    bool restoring_ = false;
    ChangeNotifier::Subscription preferencesSubscription_;
};

}  // namespace korvel
