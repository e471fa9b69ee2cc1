#pragma once

#include <QColor>
#include <QString>
#include <QToolButton>

#include "Foundation/ChangeNotifier.h"
#include "Views/Companion/CompanionHoverLabel.h"

namespace korvel {

class WorkspaceModel;

// The Private Mode switch, in two forms. The Session form ("session-private-mode") is a toolbar
// button with the icon and the title "Private Mode"; the companion form ("companion-private-mode")
// is a 44 × 44 circle on the control background with a faint inner border and the icon alone,
// and carries the companion hover label ("Private Mode: On" / "Off") `topClearance` points above
// it, lined up with its `hoverEdge`. Both show the shared preference (checked, the icon
// "checkmark.shield.fill" or "shield", the value "On" or "Off" as accessible description) and
// switch it through the workspace model; the icon is in the text colour under the standard skin
// and in the accent under a tech skin. A host may give it another object name. Main thread only;
// the model must outlive it.
class PrivateModeButton final : public QToolButton {
    Q_OBJECT

public:
    PrivateModeButton(WorkspaceModel& model, bool companion, int topClearance = 0,
                      CompanionHoverLabelEdge hoverEdge = CompanionHoverLabelEdge::trailing, QWidget* parent = nullptr);

    bool isCompanion() const { return companion_; }
    // "Private Mode: On" or "Private Mode: Off".
    QString stateText() const;
    QColor iconColor() const;
    // The companion form's hover label; none for the Session form.
    CompanionHoverLabel* hoverLabel() const { return hoverLabel_; }

    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showPreference();

    WorkspaceModel& model_;
    bool companion_;
    CompanionHoverLabel* hoverLabel_ = nullptr;
    ChangeNotifier::Subscription subscription_;
};

}  // namespace korvel
