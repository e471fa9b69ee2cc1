#pragma once

#include <QWidget>

#include <functional>

#include "KORVELCore/Foundation/UUID.h"
#include "Views/Shell/AlertPresenter.h"
#include "Views/Workspace/SessionExportActions.h"
#include "Views/Workspace/WorkspaceViewModel.h"

class QAction;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QToolBar;
class QToolButton;

namespace korvel {

class CompanionDesktopState;
class CompanionPreferences;
class ReaderService;
class WorkspaceModel;
class WorkspaceWindowState;

// The root view of the primary workspace window: a toolbar (the sidebar toggle
// "sessions-sidebar-toggle" and, while no existing Session is selected, the Private Mode button
// "workspace-private-mode"), the store-recovery banner "session-store-recovery" while loading
// the saved data has failed, and a splitter with the Sessions sidebar (220 to 360 points, 300 at
// first) and the detail column, over the skin's backdrop. Alerts and the reload confirmation are
// presented one at a time through the view's AlertPresenter while the view is visible. The
// decisions are WorkspaceViewModel's.
//
// The two columns come from factories; without one the view makes its own: the Sessions sidebar
// (WorkspaceSidebarView), and the detail column (WorkspaceDetailView: the selected Session's view or
// "Welcome to KORVEL").
// Main thread only; everything given must outlive the view.
class WorkspaceView final : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        std::function<void(const UUID&)> openDetachedSession;
        std::function<void()> openInfoSettings;
        std::function<void()> openSetupAssistant;
        std::function<void()> openDefaultCompanion;
        std::function<void(bool)> inspectorVisibilityWillChange;
        SessionExportActions exportSession;
    };

    // What a column is built from.
    struct Context {
        WorkspaceModel& model;
        ReaderService& reader;
        CompanionPreferences& companionPreferences;
        WorkspaceWindowState& windowState;
        const Callbacks& callbacks;
    };
    using ColumnFactory = std::function<QWidget*(const Context&)>;
    struct Columns {
        ColumnFactory sidebar;
        ColumnFactory detail;
    };

    static constexpr int sidebarMinimumWidth = 220;
    static constexpr int sidebarIdealWidth = 300;
    static constexpr int sidebarMaximumWidth = 360;

    WorkspaceView(WorkspaceModel& model, ReaderService& reader, CompanionPreferences& companionPreferences,
                  CompanionDesktopState& companion, WorkspaceWindowState& windowState, Callbacks callbacks,
                  Columns columns = {}, QWidget* parent = nullptr);
    ~WorkspaceView() override;

    WorkspaceViewModel& viewModel() { return *viewModel_; }
    AlertPresenter& alertPresenter() { return alertPresenter_; }
    QWidget* sidebar() const { return sidebar_; }
    QWidget* detail() const { return detail_; }

    // The Sessions sidebar, with its confirmations in its own message boxes.
    static QWidget* makeSessionsSidebar(const Context& context);
    // The detail column: the selected Session's view or the welcome (WorkspaceDetailView).
    static QWidget* makeDetailView(const Context& context);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void schedulePresentation();
    void presentPending();

    Callbacks callbacks_;
    WorkspaceViewModel* viewModel_;
    AlertPresenter alertPresenter_;
    QToolBar* toolbar_ = nullptr;
    QToolButton* sidebarToggle_ = nullptr;
    QAction* privateModeAction_ = nullptr;
    QFrame* banner_ = nullptr;
    QLabel* bannerMessage_ = nullptr;
    QWidget* bannerActions_ = nullptr;
    QProgressBar* bannerProgress_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QWidget* sidebar_ = nullptr;
    QWidget* detail_ = nullptr;
    bool presenting_ = false;
    bool presentationQueued_ = false;
};

}  // namespace korvel
