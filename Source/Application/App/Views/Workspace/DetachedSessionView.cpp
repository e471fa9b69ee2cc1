#include "Views/Workspace/DetachedSessionView.h"

#include <QVBoxLayout>

#include "Companion/CompanionPreferences.h"

namespace korvel {

DetachedSessionView::DetachedSessionView(WorkspaceModel& model, ReaderService& reader, WorkspaceWindowState& windowState,
                                         std::function<void(bool)> inspectorVisibilityWillChange, QWidget* parent)
    : QWidget(parent) {
    setObjectName("detached-session");
    callbacks_.inspectorVisibilityWillChange = std::move(inspectorVisibilityWillChange);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const WorkspaceView::Context context{model, reader, *CompanionPreferences::shared(), windowState, callbacks_};
    layout->addWidget(WorkspaceView::makeTitleDetail(context));
}

}  // namespace korvel
