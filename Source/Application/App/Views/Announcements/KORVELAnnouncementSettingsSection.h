#pragma once

#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace korvel {

class AdaptiveGridLayout;
class KORVELAnnouncementCoordinator;
class KORVELAnnouncementSettingsModel;
class ObservationBridge;
class SettingsSectionCard;
class WrappingCheckBox;

// The "News & Announcements" card of the settings window ("announcement-settings-section"): the
// automatic-checks box, the explanation of what a check sends, the actions "Open News &
// Announcements", "Check Now" (with a progress indicator 8 points after it while a check runs)
// and "Clear Media Cache" in a row 12 points apart while they fit, else stacked, then the
// coordinator's status, its persistence note and the outcome of the last action started here,
// in the secondary caption style. It follows the coordinator as it changes. Main thread only.
class KORVELAnnouncementSettingsSection final : public QWidget {
    Q_OBJECT

public:
    static constexpr int actionSpacing = 12;
    static constexpr int progressSpacing = 8;

    explicit KORVELAnnouncementSettingsSection(KORVELAnnouncementCoordinator& coordinator, QWidget* parent = nullptr);
    ~KORVELAnnouncementSettingsSection() override;

    KORVELAnnouncementSettingsModel& model() const { return *model_; }
    SettingsSectionCard* card() const { return card_; }
    // The box and the row that shows its wrapping label.
    QCheckBox* automaticChecks() const { return automaticChecks_; }
    WrappingCheckBox* automaticChecksRow() const { return automaticChecksRow_; }
    QLabel* explanation() const { return explanation_; }
    QPushButton* openHistoryButton() const { return openHistory_; }
    QPushButton* checkNowButton() const { return checkNow_; }
    QProgressBar* checkProgress() const { return progress_; }
    QPushButton* clearMediaCacheButton() const { return clearMedia_; }
    QLabel* status() const { return status_; }
    QLabel* persistence() const { return persistence_; }
    QLabel* outcome() const { return outcome_; }
    // Whether the actions stand in one row at the present width.
    bool actionsInOneRow() const;

private:
    void refresh();

    std::shared_ptr<KORVELAnnouncementSettingsModel> model_;
    ObservationBridge* coordinatorBridge_ = nullptr;
    ObservationBridge* modelBridge_ = nullptr;
    SettingsSectionCard* card_ = nullptr;
    WrappingCheckBox* automaticChecksRow_ = nullptr;
    QCheckBox* automaticChecks_ = nullptr;
    QLabel* explanation_ = nullptr;
    QWidget* actions_ = nullptr;
    AdaptiveGridLayout* actionsLayout_ = nullptr;
    QPushButton* openHistory_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* clearMedia_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* persistence_ = nullptr;
    QLabel* outcome_ = nullptr;
};

}  // namespace korvel
