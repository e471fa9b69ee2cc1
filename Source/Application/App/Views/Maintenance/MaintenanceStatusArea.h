#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>

#include "KORVELCore/Foundation/Date.h"

class QLabel;
class QTimer;
class QVBoxLayout;

namespace korvel {

class KORVELMaintenanceCoordinator;
class ObservationBridge;

// The strip under the Maintenance page's content that shows the running or last maintenance
// operation: its title and outcome, "Show Details"/"Hide Details" and "Dismiss", and the details
// (phase, detail, progress bar with counts, elapsed and estimated remaining time while running;
// the notice and "Show in File Manager" after the end), at most 160 points tall before they
// scroll. It hides itself while the coordinator has no progress or start time, and changes the
// coordinator only through its two buttons. One 1-second timer, running only while an operation
// runs and the area is visible, refreshes the two times from `now`.
//
// Main thread only; the coordinator must outlive the area.
class MaintenanceStatusArea final : public QWidget {
    Q_OBJECT

public:
    static constexpr int detailsMaximumHeight = 160;

    // `reveal` shows the result in the file manager; `now` is the clock of the two times.
    MaintenanceStatusArea(KORVELMaintenanceCoordinator& coordinator, std::function<void(const std::filesystem::path&)> reveal,
                          std::function<Date()> now = [] { return Date::now(); }, QWidget* parent = nullptr);
    ~MaintenanceStatusArea() override;

    // Reads the coordinator again now; a change heard does it on the next turn.
    void refresh();
    // Updates "Elapsed" and "Estimated remaining" from the clock; the timer calls it.
    void refreshTimes();
    bool isTimerRunning() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    QWidget* makeDetails(bool isRunning);
    void updateTimer();

    KORVELMaintenanceCoordinator& coordinator_;
    std::function<void(const std::filesystem::path&)> reveal_;
    std::function<Date()> now_;
    ObservationBridge* bridge_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QWidget* remaining_ = nullptr;
    QLabel* remainingTime_ = nullptr;
    QTimer* timer_ = nullptr;
    // Hidden by the area itself because there was nothing to show.
    bool hiddenWhileEmpty_ = false;
};

}  // namespace korvel
