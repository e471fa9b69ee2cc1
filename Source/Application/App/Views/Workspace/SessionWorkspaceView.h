#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "Views/Shell/FileChooser.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

class QSplitter;

namespace korvel {

class SessionTranscriptView;
class SessionWorkspaceHeader;
class UserDefaults;

// The view of one Session, made anew for every Session shown. In the workspace presentation: a
// splitter ("session-split") of the main column and, while the window state shows it, the
// inspector column (260 to 460 points, 340 at first); the main column stacks the header (with the
// Private Mode button and the inspector toggle), the transcript and the composer, which is off
// while the saved Sessions did not load. Over the skin's backdrop. In the companion presentation
// the main column holds only the companion surface.
//
// Files dragged over the main column of a Session that can take them show the drop overlay
// ("session-drop-overlay": it takes no mouse events and offers nothing to accessibility); a drop
// imports the canonical file paths, or refuses and says why. While the window state asks for the
// file chooser it is open when files can be imported; a chosen list is imported, an error becomes the attachment notice.
// Whenever the view model proposes a Client target, the window-modal confirmation
// ("provider-confirmation") asks first; it follows every change of the connections and closes
// when Private Mode turns on. The model reconciliation runs once on a later turn of the event loop
// after the view appears and after each change of its revision; a newer revision drops a run not
// yet made.
//
// The composer, the inspector and the companion surface come from the slots; without one the view
// uses its own (`SharedComposer` as composer, `SessionInspectorView` as inspector,
// `CompanionSurface` as companion surface). Main thread
// only; the model and the window state must outlive the view.
class SessionWorkspaceView final : public QWidget {
    Q_OBJECT

public:
    using Slot = std::function<QWidget*(SessionWorkspaceViewModel& view, QWidget* parent)>;
    struct Slots {
        std::function<void()> exportSession;
        Slot composer;
        Slot inspector;
        Slot companionSurface;
    };

    static constexpr int inspectorMinimumWidth = 260;
    static constexpr int inspectorIdealWidth = 340;
    static constexpr int inspectorMaximumWidth = 460;

    SessionWorkspaceView(WorkspaceModel& model, WorkspaceWindowState& windowState, KORVELSession session,
                         std::shared_ptr<UserDefaults> defaults, SessionWorkspaceViewModel::Given given, Slots parts = {},
                         QWidget* parent = nullptr);
    ~SessionWorkspaceView() override;

    SessionWorkspaceViewModel& viewModel() { return *view_; }
    // Shows or hides the inspector (the toggle, the inspector's close button, "Inspect Details").
    void setInspectorVisible(bool visible) { view_->setInspectorVisible(visible); }

    SessionWorkspaceHeader* header() const { return header_; }
    SessionTranscriptView* transcript() const { return transcript_; }
    QWidget* mainColumn() const { return main_; }
    QWidget* composer() const { return composer_; }
    QWidget* inspector() const { return inspector_; }
    QWidget* dropOverlay() const { return overlay_; }
    QMessageBox* providerConfirmation() const { return confirmation_; }
    FileChooser& fileChooser() { return chooser_; }
    // How often the reconciliation ran; for tests.
    int reconciliationRuns() const { return reconciliationRuns_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void syncProviderConfirmation();
    void openFileChooserIfAsked();
    void scheduleReconciliation();

    std::unique_ptr<SessionWorkspaceViewModel> view_;
    Slots slots_;
    ChangeNotifier::Subscription subscription_;
    ChangeNotifier::Subscription privateModeSubscription_;
    bool privateModeWasEnabled_ = false;
    QSplitter* splitter_ = nullptr;
    QWidget* main_ = nullptr;
    SessionWorkspaceHeader* header_ = nullptr;
    SessionTranscriptView* transcript_ = nullptr;
    QWidget* composer_ = nullptr;
    QWidget* inspector_ = nullptr;
    QWidget* overlay_ = nullptr;
    bool inspectorSized_ = false;
    QPointer<QMessageBox> confirmation_;
    FileChooser chooser_;
    std::string reconciledRevision_;
    bool hasReconciledRevision_ = false;
    int reconciliationGeneration_ = 0;
    int reconciliationRuns_ = 0;
};

}  // namespace korvel
