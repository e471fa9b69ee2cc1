#pragma once

#include <QWidget>

#include <functional>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Application/KORVELAnnouncementsMode.h"

class QListWidget;
class QPushButton;

namespace korvel {

class KORVELAppearanceCoordinator;

// The content of the "News & Announcements" window: the pending items it was opened for, or the
// history. Until the signed feed exists the history is empty and says so. "Close" (also Escape)
// runs the close action. Main thread only.
class KORVELAnnouncementsView final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* emptyHistoryText = "No announcements yet.";

    KORVELAnnouncementsView(KORVELAnnouncementCoordinator& coordinator, KORVELAppearanceCoordinator& appearance, KORVELAnnouncementsMode mode,
                            KORVELAnnouncementWindowActivity* windowActivity, std::function<void()> close, QWidget* parent = nullptr);

    const KORVELAnnouncementsMode& mode() const { return mode_; }
    // The titles listed, in order.
    QStringList listedTitles() const;
    QPushButton* closeButton() const { return close_; }

private:
    KORVELAnnouncementsMode mode_;
    QListWidget* list_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace korvel
