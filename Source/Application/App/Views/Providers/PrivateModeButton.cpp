#include "Views/Providers/PrivateModeButton.h"

#include <QSignalBlocker>

#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

PrivateModeButton::PrivateModeButton(WorkspaceModel& model, bool companion, QWidget* parent)
    : QToolButton(parent), model_(model), companion_(companion) {
    setText("Private Mode");
    setCheckable(true);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setFocusPolicy(Qt::StrongFocus);
    showPreference();
    subscription_ = model_.privateModePreferences().changes().observe([this] { showPreference(); });
    connect(this, &QToolButton::clicked, this, [this](bool checked) {
        model_.setPrivateModeEnabled(checked);
        showPreference();
    });
}

void PrivateModeButton::showPreference() {
    const bool enabled = model_.privateModePreferences().isEnabled();
    const QSignalBlocker blocker(this);
    setChecked(enabled);
    setAccessibleDescription(enabled ? "On" : "Off");
}

}  // namespace korvel
