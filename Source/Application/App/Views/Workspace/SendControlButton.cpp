#include "Views/Workspace/SendControlButton.h"

#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

SendControlButton::SendControlButton(SessionWorkspaceViewModel& view, QWidget* parent) : QPushButton(parent), view_(view) {
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QPushButton::clicked, this, [this] { perform(); });
    subscription_ = view_.changes().observe([this] { refresh(); });
    refresh();
}

void SendControlButton::refresh() { show(sendControlState(sendControlInputs(view_))); }

void SendControlButton::show(const SendControlState& state) {
    if (shown_ && state == state_) return;
    const bool symbolChanged = !shown_ || state.symbol != state_.symbol || state.destructive != state_.destructive ||
                               state.accentTint != state_.accentTint;
    shown_ = true;
    state_ = state;
    setObjectName(QString::fromStdString(state.identifier));
    setText(QString::fromStdString(state.label));
    setToolTip(QString::fromStdString(state.tooltip));
    setAccessibleName(QString::fromStdString(state.label));
    setAccessibleDescription(QString::fromStdString(state.hint));
    setEnabled(state.enabled);
    setDefault(state.prominent);
    setAutoDefault(false);
    const bool sends = state.kind == SendControlState::Kind::send;
    setShortcut(sends && state.enabled ? QKeySequence(Qt::CTRL | Qt::Key_Return) : QKeySequence());
    if (symbolChanged) {
        const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
        QColor tint;
        if (state.destructive) tint = QColor(0xD7, 0x2C, 0x2C);
        if (state.accentTint) tint = theme.accent;
        QPalette colours = palette();
        if (state.destructive) {
            colours.setColor(QPalette::ButtonText, tint);
        } else {
            colours.setColor(QPalette::ButtonText, QWidget::palette().color(QPalette::WindowText));
            if (state.accentTint) colours.setColor(QPalette::ButtonText, tint);
        }
        setPalette(colours);
        SymbolIcon::assign(*this, state.symbol, tint);
    }
}

void SendControlButton::perform() {
    WorkspaceModel& model = view_.model();
    const UUID sessionID = view_.session().id;
    switch (state_.action) {
        case SendControlState::Action::submit: view_.submitCurrentRequest(); return;
        case SendControlState::Action::cancelGeneration: model.cancelGeneration(sessionID); return;
        case SendControlState::Action::hardStopGeneration: model.hardStopGeneration(sessionID); return;
    }
}

}  // namespace korvel
