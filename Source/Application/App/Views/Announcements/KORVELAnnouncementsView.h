#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Application/KORVELAnnouncementsMode.h"
#include "KORVELAnnouncements/AnnouncementHistoryFilter.h"
#include "Views/Announcements/Shared/AnnouncementPalette.h"
#include "Views/Announcements/Shared/AnnouncementPanelInputs.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace korvel {

class AnnouncementHistoryListView;
class KORVELAnnouncementDetailPanel;
class KORVELAppearanceCoordinator;
class KORVELThemedRoot;
class ObservationBridge;

// The content of the "News & Announcements" window. Pending mode pages through the items it was
// made with, one detail panel at a time (Previous, Next, Done); history mode, also for pending
// mode without items, lists every announcement of the feed beside the selected one, with Check
// Now and a status line, following the coordinator live. A panel counts as presented while the
// window activity says the window is visible (always without one). Colours and fonts come from
// the theme of the themed root above it at the appearance's font size. Each appearance asks the
// coordinator to load its state; Escape runs the close action. Main thread only; the
// coordinators and the activity must outlive the view.
class KORVELAnnouncementsView final : public QWidget {
    Q_OBJECT

public:
    using Mode = KORVELAnnouncementsMode;

    KORVELAnnouncementsView(KORVELAnnouncementCoordinator& coordinator, KORVELAppearanceCoordinator& appearanceCoordinator, Mode mode,
                            std::function<void()> close, KORVELAnnouncementWindowActivity* windowActivity, QWidget* parent = nullptr);
    ~KORVELAnnouncementsView() override;

    const Mode& mode() const { return mode_; }
    const AnnouncementPalette& announcementPalette() const { return palette_; }
    // The widget to focus when the window opens: Done in pending mode, the list in the history.
    QWidget* initialFocus() const;

    // Pending mode.
    int index() const { return index_; }
    // The panel shown: the pending item, or the selected history row; none otherwise.
    KORVELAnnouncementDetailPanel* detailPanel() const { return panel_; }
    QWidget* pendingHost() const { return pendingHost_; }

    // History mode.
    QWidget* historyHost() const { return historyHost_; }
    AnnouncementHistoryListView* historyList() const { return list_; }
    AnnouncementHistoryFilter filter() const { return filter_; }
    const std::optional<std::string>& selection() const { return selection_; }
    QPushButton* checkButton() const { return checkButton_; }
    QProgressBar* checkSpinner() const { return checkSpinner_; }
    QPushButton* readButton() const { return readButton_; }
    QPushButton* showAgainButton() const { return showAgainButton_; }
    QWidget* emptyState() const { return emptyState_; }
    QLabel* emptySymbol() const { return emptySymbol_; }
    QLabel* emptyTitle() const { return emptyTitle_; }
    QLabel* emptyMessage() const { return emptyMessage_; }
    QPushButton* emptyCheckButton() const { return emptyCheckButton_; }
    // The status line's symbol name, message and persistence line.
    QString statusSymbol() const { return statusSymbolName_; }
    QLabel* statusMessage() const { return statusMessage_; }
    QLabel* persistenceMessage() const { return persistenceMessage_; }

protected:
    void showEvent(QShowEvent* event) override;
    // Escape reaching the view unhandled, as when the window is not active.
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool isPresented() const;
    AnnouncementPresentationState presentationState(const AnnouncementItem& item, int position, int total) const;
    void render();
    void renderPending();
    void renderHistory();
    // Keeps the panel of `item` when it shows that item already, else makes a new one.
    void showPanel(QWidget& host, const AnnouncementItem& item, const AnnouncementPresentationState& state,
                   std::function<void()> previous, std::function<void()> next);
    void dropPanel();
    void buildPending();
    void buildHistory();
    void checkNow();
    void followRoot();
    void applyPalette();
    std::string currentStatusSymbol() const;

    KORVELAnnouncementCoordinator& coordinator_;
    KORVELAppearanceCoordinator& appearance_;
    Mode mode_;
    std::function<void()> close_;
    KORVELAnnouncementWindowActivity* windowActivity_;
    int index_ = 0;
    AnnouncementHistoryFilter filter_ = AnnouncementHistoryFilter::all;
    std::optional<std::string> selection_;
    std::vector<std::string> rowKeys_;
    AnnouncementPalette palette_ = AnnouncementPalette::standard();
    std::stop_source lifetime_;

    ObservationBridge* coordinatorBridge_ = nullptr;
    ObservationBridge* activityBridge_ = nullptr;
    QPointer<const KORVELThemedRoot> followedRoot_;
    QMetaObject::Connection rootConnection_;

    KORVELAnnouncementDetailPanel* panel_ = nullptr;
    QWidget* pendingHost_ = nullptr;
    QWidget* historyHost_ = nullptr;
    QWidget* listColumn_ = nullptr;
    QWidget* listDivider_ = nullptr;
    QWidget* checkBar_ = nullptr;
    AnnouncementHistoryListView* list_ = nullptr;
    QPushButton* checkButton_ = nullptr;
    QProgressBar* checkSpinner_ = nullptr;
    QWidget* selectedHost_ = nullptr;
    QWidget* selectedPanelSlot_ = nullptr;
    QPushButton* readButton_ = nullptr;
    QPushButton* showAgainButton_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QLabel* emptySymbol_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyMessage_ = nullptr;
    QPushButton* emptyCheckButton_ = nullptr;
    QWidget* statusBar_ = nullptr;
    QLabel* statusSymbol_ = nullptr;
    QLabel* statusMessage_ = nullptr;
    QLabel* persistenceMessage_ = nullptr;
    QString statusSymbolName_;
};

}  // namespace korvel
