#pragma once

#include <QWidget>

#include "Foundation/ChangeNotifier.h"

namespace korvel {

class AttachmentAwareTextEditor;
class SessionWorkspaceViewModel;

// The message editor of a Session ("message-composer"): the draft, editable as the view model
// says, at least 78 points high in the workspace and 28 in the companion (where Return sends),
// at most 130; the window's focus requests for this Session; files dropped on it go to the
// Session like a drop on the view. Named "Message <persona>" with a hint on what it takes. Main
// thread only; the view model must outlive it.
class SessionMessageEditor final : public QWidget {
    Q_OBJECT

public:
    explicit SessionMessageEditor(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);

    AttachmentAwareTextEditor* editor() const { return editor_; }
    void refresh();

private:
    SessionWorkspaceViewModel& view_;
    AttachmentAwareTextEditor* editor_;
    ChangeNotifier::Subscription subscription_;
};

}  // namespace korvel
