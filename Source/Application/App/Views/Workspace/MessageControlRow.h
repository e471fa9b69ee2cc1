#pragma once

#include <QWidget>

#include "Application/Workspace/SessionMessagePresentation.h"
#include "KORVELCore/Sessions/KORVELTurn.h"
#include "Views/Workspace/SessionMessageControls.h"

class QMenu;
class QToolButton;

namespace korvel {

class ReaderPauseResumeButton;
class SessionWorkspaceViewModel;

// Fills `menu` with the message's actions: the one builder behind the "More message actions"
// button and the card's context menu. Each entry keeps its own copy of the turn. The pause/resume
// entry shows only while the reader is on the message.
void fillMessageActionsMenu(QMenu& menu, SessionWorkspaceViewModel& view, const KORVELTurn& turn,
                            const SessionMessagePresentation& presentation);

// The four controls of a message: read aloud, pause/resume, copy and the actions menu, flat
// buttons with symbols, help in their tool tips and accessible names, identifiers as object
// names. `update` shows a newer form of the turn or of the view's state. Main thread only.
class MessageControlRow final : public QWidget {
    Q_OBJECT

public:
    MessageControlRow(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);

    void update(const KORVELTurn& turn, const SessionMessagePresentation& presentation);
    const MessageControlsState& controls() const { return controls_; }

    QToolButton* readAloudButton() const { return readAloud_; }
    ReaderPauseResumeButton* pauseResumeButton() const { return pauseResume_; }
    QToolButton* copyButton() const { return copy_; }
    QToolButton* actionsButton() const { return actions_; }

private:
    void rebuildPauseResume();

    SessionWorkspaceViewModel& view_;
    KORVELTurn turn_;
    SessionMessagePresentation presentation_;
    MessageControlsState controls_;
    QToolButton* readAloud_;
    ReaderPauseResumeButton* pauseResume_ = nullptr;
    QToolButton* copy_;
    QToolButton* actions_;
    QMenu* menu_;
};

}  // namespace korvel
