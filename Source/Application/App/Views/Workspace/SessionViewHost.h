#pragma once

#include <QWidget>

#include <functional>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Workspace/MessageReaderActions.h"
#include "Views/Workspace/SessionExportActions.h"

namespace korvel {

class ReaderService;
class SessionWorkspaceView;
class WorkspaceModel;
class WorkspaceWindowState;

// Whether a Session view's copy of its Session must be replaced: anything changed but the growing
// text of the last turn. Comparing the turns before the last one is skipped too; they change only
// through edits that also change the Session's other fields or the last turn's identity.
bool differsBeyondStreaming(const KORVELSession& shown, const KORVELSession& current);

// What a Session window's main area shows: the Session view of the window state's selected
// Session while the workspace model holds it, else the placeholder. A Session view is made anew
// when another Session is shown, and told the newest value of its Session when anything but the
// text of its last turn changed (a streamed chunk alone is read in place). Main thread only;
// everything given must outlive the host.
class SessionViewHost : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        // Opens a Session in a detached window; a detached window's host passes one that does
        // nothing.
        std::function<void(const UUID&)> openDetachedSession;
        std::function<void(bool visible)> inspectorVisibilityWillChange;
        SessionExportActions exportSession;
    };

    SessionViewHost(WorkspaceModel& model, ReaderService& reader, WorkspaceWindowState& windowState, Actions actions,
                    QWidget* placeholder, QWidget* parent = nullptr);
    ~SessionViewHost() override;

    // The Session view shown now; null while the placeholder shows.
    SessionWorkspaceView* sessionView() const { return sessionView_; }
    QWidget* placeholder() const { return placeholder_; }

protected:
    WorkspaceModel& model() const { return model_; }
    WorkspaceWindowState& windowState() const { return windowState_; }

private:
    void resolve();

    WorkspaceModel& model_;
    WorkspaceWindowState& windowState_;
    MessageReaderActions reader_;
    Actions actions_;
    ObservationBridge modelBridge_;
    ObservationBridge windowBridge_;
    QWidget* placeholder_;
    SessionWorkspaceView* sessionView_ = nullptr;
};

}  // namespace korvel
