#pragma once

#include <QWidget>

#include <functional>

#include "Views/Workspace/WorkspaceView.h"

namespace korvel {

class ReaderService;
class WorkspaceModel;
class WorkspaceWindowState;

// The root view of a detached Session window: until the Session view exists, the window state's
// selected Session's title over its transcript and request progress (the workspace window's
// detail column). `inspectorVisibilityWillChange` is called before the inspector shows or hides.
// Main thread only; everything given must outlive the view.
class DetachedSessionView final : public QWidget {
    Q_OBJECT

public:
    DetachedSessionView(WorkspaceModel& model, ReaderService& reader, WorkspaceWindowState& windowState,
                        std::function<void(bool)> inspectorVisibilityWillChange, QWidget* parent = nullptr);

private:
    WorkspaceView::Callbacks callbacks_;
};

}  // namespace korvel
