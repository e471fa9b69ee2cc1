#pragma once

#include <functional>

#include "Views/Workspace/SessionViewHost.h"

class QPushButton;

namespace korvel {

// The detail column of the primary workspace window: the selected Session's view, or "Welcome to
// KORVEL" ("workspace-detail-welcome") with "Create Session", which creates a Session and selects
// it in this window (nothing is selected when the model refuses), and "Finish Setup…"
// ("finish-setup"), which opens the setup assistant. Main thread only; everything given must
// outlive the view.
class WorkspaceDetailView final : public SessionViewHost {
    Q_OBJECT

public:
    WorkspaceDetailView(WorkspaceModel& model, ReaderService& reader, WorkspaceWindowState& windowState,
                        std::function<void(const UUID&)> openDetachedSession, std::function<void()> openSetupAssistant,
                        std::function<void(bool)> inspectorVisibilityWillChange, SessionExportActions exportSession = {},
                        QWidget* parent = nullptr);

    QPushButton* createSessionButton() const { return create_; }
    QPushButton* finishSetupButton() const { return finishSetup_; }

private:
    QPushButton* create_ = nullptr;
    QPushButton* finishSetup_ = nullptr;
};

}  // namespace korvel
