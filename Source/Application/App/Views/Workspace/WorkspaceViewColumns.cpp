#include <QListWidget>
#include <QVBoxLayout>

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Workspace/DefaultCompanionLauncher.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarView.h"
#include "Views/Workspace/WorkspaceDetailView.h"
#include "Views/Workspace/WorkspaceView.h"

namespace korvel {

namespace {

constexpr int launcherArtworkSize = 44;
constexpr int sessionIDRole = Qt::UserRole + 1;

// The sidebar until the Notebook and Folder tree exists: the launcher, then every Session's title
// in sidebar order; choosing a row selects that Session in the window.
class SessionListSidebar final : public QWidget {
public:
    explicit SessionListSidebar(const WorkspaceView::Context& context)
        : model_(context.model),
          windowState_(context.windowState),
          modelBridge_(context.model.registrar(), {"sidebarSessions"}, this),
          windowBridge_(context.windowState.registrar(), {"selectedSessionID"}, this) {
        setObjectName("workspace-sidebar");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(8);
        auto* launcher = new DefaultCompanionLauncher(context.companionPreferences, context.callbacks.openDefaultCompanion,
                                                      CompanionAnimation::idle, launcherArtworkSize, this);
        layout->addWidget(launcher, 0, Qt::AlignLeft);
        list_ = new QListWidget(this);
        list_->setObjectName("workspace-session-list");
        list_->setFrameShape(QFrame::NoFrame);
        layout->addWidget(list_, 1);
        connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
            if (rebuilding_ || item == nullptr) return;
            const auto id = UUID::parse(item->data(sessionIDRole).toString().toStdString());
            if (id) windowState_.selectedSessionID.set(*id);
        });
        connect(&modelBridge_, &ObservationBridge::changed, this, [this] { rebuild(); });
        connect(&windowBridge_, &ObservationBridge::changed, this, [this] { rebuild(); });
        rebuild();
    }

    QSize sizeHint() const override { return {WorkspaceView::sidebarIdealWidth, 400}; }

private:
    void rebuild() {
        rebuilding_ = true;
        list_->clear();
        const std::optional<UUID> selected = windowState_.selectedSessionID();
        for (const SidebarSession& row : model_.sidebarSessions()) {
            auto* item = new QListWidgetItem(QString::fromStdString(row.title), list_);
            item->setData(sessionIDRole, QString::fromStdString(row.id.uuidString()));
            if (selected && row.id == *selected) list_->setCurrentItem(item);
        }
        rebuilding_ = false;
    }

    WorkspaceModel& model_;
    WorkspaceWindowState& windowState_;
    ObservationBridge modelBridge_;
    ObservationBridge windowBridge_;
    QListWidget* list_ = nullptr;
    bool rebuilding_ = false;
};

}  // namespace

QWidget* WorkspaceView::makeSessionListSidebar(const Context& context) { return new SessionListSidebar(context); }

QWidget* WorkspaceView::makeSessionsSidebar(const Context& context) {
    WorkspaceSidebarView::Actions actions;
    actions.openInfoSettings = context.callbacks.openInfoSettings;
    actions.openDefaultCompanion = context.callbacks.openDefaultCompanion;
    return new WorkspaceSidebarView(context.model, context.windowState, context.companionPreferences, nullptr, std::move(actions));
}

QWidget* WorkspaceView::makeDetailView(const Context& context) {
    return new WorkspaceDetailView(context.model, context.reader, context.windowState, context.callbacks.openDetachedSession,
                                   context.callbacks.openSetupAssistant, context.callbacks.inspectorVisibilityWillChange,
                                   context.callbacks.exportSession);
}

}  // namespace korvel
