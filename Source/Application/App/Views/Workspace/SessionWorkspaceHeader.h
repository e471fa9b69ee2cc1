#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "Foundation/ChangeNotifier.h"

class QLabel;
class QLineEdit;
class QToolButton;

namespace korvel {

class PrivateModeButton;
class SessionWorkspaceViewModel;

// The header of a Session's view: the title ("session-title") with its rename button
// ("rename-session", off for an archived Session), or while renaming the title field
// ("session-title-field") with its save button ("save-session-rename"); the Notebook label
// ("session-project") when the Session is in one; then "Restore" ("restore-session") for an
// archived Session, else the pin button ("pin-session"); the export button ("export-session", off
// while an export runs); then the window's two tool items: the Session form of the Private Mode
// button ("session-private-mode") and the inspector toggle ("session-inspector-toggle", "Show
// Inspector" or "Hide Inspector").
// The export button is off without an export action. On the theme's surface with a divider below.
// Saving passes the title as typed to the model, which trims it and ignores a blank one; either
// way renaming ends. Main thread only; the view model must outlive it.
class SessionWorkspaceHeader final : public QWidget {
    Q_OBJECT

public:
    explicit SessionWorkspaceHeader(SessionWorkspaceViewModel& view, std::function<void()> exportSession = {}, QWidget* parent = nullptr);

    // Reads the Session and the view's state again.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void startRenaming();
    void saveRename();
    void restyle();

    SessionWorkspaceViewModel& view_;
    std::function<void()> exportSession_;
    ChangeNotifier::Subscription subscription_;
    QLabel* title_;
    QToolButton* rename_;
    QLineEdit* titleField_;
    QToolButton* saveRename_;
    QLabel* project_;
    QToolButton* restore_;
    QToolButton* pin_;
    QToolButton* export_;
    PrivateModeButton* privateMode_;
    QToolButton* inspectorToggle_;
    std::optional<bool> shownPinned_;
};

}  // namespace korvel
