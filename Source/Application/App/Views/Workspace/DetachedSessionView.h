#pragma once

#include <functional>

#include "Views/Workspace/SessionViewHost.h"

namespace korvel {

// The root view of a detached Session window: its window state's Session, or "Session
// Unavailable" ("detached-session-unavailable") while the workspace model does not hold it; the
// Session shows again when the model has it again. Detaching from here does nothing.
// `inspectorVisibilityWillChange` is called before the inspector shows or hides.
// Main thread only; everything given must outlive the view.
class DetachedSessionView final : public SessionViewHost {
    Q_OBJECT

public:
    DetachedSessionView(WorkspaceModel& model, ReaderService& reader, WorkspaceWindowState& windowState,
                        std::function<void(bool)> inspectorVisibilityWillChange, SessionExportActions exportSession = {},
                        QWidget* parent = nullptr);
};

}  // namespace korvel
