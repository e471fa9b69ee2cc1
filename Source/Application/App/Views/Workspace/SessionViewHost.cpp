/*
 * Keeps one child widget in step with two sources: the window state's selected Session id and the
 * model's Sessions. Two observation bridges lead to the same function, which looks the selection
 * up again and then makes, updates, keeps or removes the Session view. The placeholder is hidden
 * rather than destroyed, so it can come back when the selection is cleared or its Session
 * disappears. Model changes caused by streamed text reach the same function, so it compares before
 * it hands a Session to the view.
 */
#include "Views/Workspace/SessionViewHost.h"

#include <QVBoxLayout>

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Workspace/ReaderMessageActions.h"
#include "Views/Workspace/SessionWorkspaceView.h"

namespace korvel {

// The sizes are compared first, so back() on the shown turns is valid once the current ones are
// known not to be empty. With 4 turns on both sides, turn 4 is compared by id, state and error
// message, so a longer text alone gives false, while the same turn going to another state gives
// true.
bool differsBeyondStreaming(const KORVELSession& shown, const KORVELSession& current) {
    if (shown.turns.size() != current.turns.size()) return true;
    if (!current.turns.empty()) {
        const KORVELTurn& a = shown.turns.back();
        const KORVELTurn& b = current.turns.back();
        if (a.id != b.id || a.state != b.state || a.errorMessage != b.errorMessage) return true;
    }
    return shown.title != current.title || shown.updatedAt != current.updatedAt || shown.isPinned != current.isPinned ||
           shown.isArchived != current.isArchived || shown.projectID != current.projectID || shown.folderID != current.folderID ||
           shown.selectedModelID != current.selectedModelID || shown.selectedModelRevision != current.selectedModelRevision ||
           shown.providerTarget != current.providerTarget || shown.companionCharacter != current.companionCharacter ||
           shown.brightArcConfigurationJSON != current.brightArcConfigurationJSON || shown.contextSummary != current.contextSummary ||
           shown.attachments != current.attachments || shown.attachmentRejections != current.attachmentRejections;
}

SessionViewHost::SessionViewHost(WorkspaceModel& model, ReaderService& reader, WorkspaceWindowState& windowState, Actions actions,
                                 QWidget* placeholder, QWidget* parent)
    : QWidget(parent),
      model_(model),
      windowState_(windowState),
      reader_(readerMessageActions(reader)),
      actions_(std::move(actions)),
      modelBridge_(model.registrar(), {"sessions"}, this),
      windowBridge_(windowState.registrar(), {"selectedSessionID"}, this),
      placeholder_(placeholder) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    placeholder_->setParent(this);
    layout->addWidget(placeholder_);
    connect(&modelBridge_, &ObservationBridge::changed, this, [this] { resolve(); });
    connect(&windowBridge_, &ObservationBridge::changed, this, [this] { resolve(); });
    // The connections above act on later changes, so the first content has to be resolved by hand.
    resolve();
}

// Deleted here because QWidget's own cleanup of children runs after this class's members, the
// actions and bridges among them, are destroyed. Deleting null does nothing while the placeholder
// shows.
SessionViewHost::~SessionViewHost() { delete sessionView_; }

void SessionViewHost::resolve() {
    // Read in place: a long Session is not copied for every streamed chunk.
    const std::optional<UUID> selected = windowState_.selectedSessionID();
    // Null stands both for no selection and for an id the model does not hold; both lead to the
    // placeholder.
    const KORVELSession* session = selected ? model_.findSession(*selected) : nullptr;
    // The old view goes before a new one is made, so the layout does not hold two Session views.
    if (sessionView_ != nullptr && (session == nullptr || sessionView_->viewModel().session().id != session->id)) {
        delete sessionView_;
        sessionView_ = nullptr;
    }
    placeholder_->setVisible(session == nullptr);
    if (session == nullptr) return;
    if (sessionView_ != nullptr) {
        if (differsBeyondStreaming(sessionView_->viewModel().session(), *session)) sessionView_->viewModel().setSession(*session);
        return;
    }
    SessionWorkspaceViewModel::Given given;
    given.openDetachedSession = actions_.openDetachedSession;
    given.inspectorVisibilityWillChange = actions_.inspectorVisibilityWillChange;
    given.reader = reader_;
    // Export is handed over as a whole or not at all: with the chooser or the service factory
    // unset, the view gets no service from here. The factory is called once for each view made.
    if (actions_.exportSession.chooseOptions && actions_.exportSession.service) {
        given.chooseExportOptions = actions_.exportSession.chooseOptions;
        given.exportService = actions_.exportSession.service();
        given.revealInFileManager = actions_.exportSession.revealInFileManager;
        given.exportExecutor = actions_.exportSession.executor;
    }
    sessionView_ = new SessionWorkspaceView(model_, windowState_, *session, nullptr, std::move(given), {}, this);
    // The cast holds because the constructor installs a QVBoxLayout.
    static_cast<QVBoxLayout*>(layout())->addWidget(sessionView_, 1);
    // Shown now rather than on the layout's later turn, so a focus request waiting for this
    // Session finds its editor on screen when it acts.
    sessionView_->show();
}

}  // namespace korvel
