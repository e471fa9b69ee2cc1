#pragma once

#include <QToolButton>

#include "Application/ChangeNotifier.h"

namespace korvel {

class WorkspaceModel;

// A checkable "Private Mode" button: checked while the model's Private Mode preference is on;
// toggling it asks the model to switch Private Mode (which may refuse, so the button always shows
// the preference, not the click). `companion` says it sits in the companion panel. Until the
// Private Mode views exist this is the plain form. Main thread only; the model must outlive it.
class PrivateModeButton final : public QToolButton {
    Q_OBJECT

public:
    PrivateModeButton(WorkspaceModel& model, bool companion, QWidget* parent = nullptr);

    bool isCompanion() const { return companion_; }

private:
    void showPreference();

    WorkspaceModel& model_;
    bool companion_;
    ChangeNotifier::Subscription subscription_;
};

}  // namespace korvel
