#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <optional>

#include "Views/Companion/CompanionVoiceChatControls.h"

namespace korvel {

// Shows or hides the Session window: "macwindow" on white, "Sessions", identifier
// "companion-show-session-window", the hover label on the caller's edge. With an attention text
// (a status that needs the user) it wears an orange "exclamationmark.circle.fill" badge at its
// top-trailing corner, its accessible value is that text and its hint asks to review the status.
// It has no disabled look.
class CompanionSessionWindowButton final : public CompanionCircularButton {
    Q_OBJECT

public:
    CompanionSessionWindowButton(Executor& executor, std::optional<QString> attention, CompanionHoverLabelEdge hoverEdge,
                                 int hoverTopClearance, std::function<void()> action, QWidget* parent = nullptr);

    const std::optional<QString>& attention() const { return attention_; }
    void setAttention(std::optional<QString> attention);
    bool showsBadge() const { return attention_.has_value(); }

protected:
    void paintOverlay(QPainter& painter) override;

private:
    void present();

    std::optional<QString> attention_;
    QIcon badge_;
};

// Shows or hides the Settings window: "gearshape" on white, "Settings", identifier
// "companion-toggle-settings-window", the hover label on the leading edge. No disabled look.
class CompanionSettingsWindowButton final : public CompanionCircularButton {
    Q_OBJECT

public:
    CompanionSettingsWindowButton(Executor& executor, int hoverTopClearance, std::function<void()> action, QWidget* parent = nullptr);
};

// Quits the application: "power" on white, "Exit KORVEL", identifier "companion-exit-korvel", the
// hover label on the leading edge 8 points up. No disabled look.
class CompanionExitApplicationButton final : public CompanionCircularButton {
    Q_OBJECT

public:
    CompanionExitApplicationButton(Executor& executor, std::function<void()> action, QWidget* parent = nullptr);
};

}  // namespace korvel
