#pragma once

#include <QFrame>
#include <QPointer>

#include <functional>

#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

// The popover of the capacity button: a pop-up frame 440 points wide with 16 points of padding
// that shows one ModelCapacityInfo (title, divider, labelled rows, status and closing note).
// `onDismissed` runs whenever it hides, also when a click outside closes it. Object name
// "model-capacity-info-popover". Main thread only.
class ModelCapacityInfoPopover final : public QFrame {
    Q_OBJECT

public:
    static constexpr int popoverWidth = 440;

    explicit ModelCapacityInfoPopover(std::function<void()> onDismissed, QWidget* parent = nullptr);

    // Rebuilds the content when `info` differs from what is shown.
    void setInfo(const SessionWorkspaceViewModel::ModelCapacityInfo& info);
    const SessionWorkspaceViewModel::ModelCapacityInfo& info() const { return info_; }
    // Places the frame under `anchor` (or above it when the screen has no room) and shows it.
    void popUp(const QWidget& anchor);

protected:
    void hideEvent(QHideEvent* event) override;
    // A press on the anchor closes the frame without reaching the anchor, so its toggle does not
    // open the frame again at once.
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> onDismissed_;
    QPointer<const QWidget> anchor_;
    SessionWorkspaceViewModel::ModelCapacityInfo info_;
    QWidget* content_ = nullptr;
    bool hasInfo_ = false;
};

}  // namespace korvel
