#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace korvel {

class BackupSetRestoreCard;
class DataScopeControls;
class KORVELClientConnectionsArchiveDialog;
class MaintenancePageModel;
class MaintenanceModelSelection;
class MaintenanceStatusArea;
class ObservationBridge;
class SettingsPageFrame;
class SettingsTabPicker;

// The Maintenance page of Settings ("maintenance-settings"): the frame titled "Maintenance", the
// "Section" picker over the three tabs, the cards of the selected tab, the orange warning while
// backup maintenance is impossible (all one part, disabled by the page rule), then, outside it,
// the status area. The cards are made once; a change of the model, the coordinator or the
// workspace updates their states in place on the next turn, so focus and scrolling stay. It
// presents the confirmation dialog whenever the model holds a kind.
// Main thread only; the model must outlive the page.
class MaintenancePage final : public QWidget {
    Q_OBJECT

public:
    MaintenancePage(MaintenancePageModel& model, std::function<void(const std::filesystem::path&)> reveal, QWidget* parent = nullptr);
    ~MaintenancePage() override;

    QWidget* disabledPart() const;
    SettingsPageFrame* frame() const { return frame_; }
    MaintenanceStatusArea* statusArea() const { return statusArea_; }
    SettingsTabPicker* tabPicker() const { return tabs_; }
    // The cards of a tab ("maintenance-tab-backup" and so on).
    QWidget* tabContent(int index) const { return tabContents_[index]; }
    // Reads the model again now (a change heard does it on the next turn).
    void refresh();
    KORVELClientConnectionsArchiveDialog* archiveDialog() const { return archiveDialog_; }
    BackupSetRestoreCard* backupSetCard() const { return backupSet_; }

private:
    void presentArchiveDialog();
    QWidget* backupCards();
    QWidget* restoreCards();
    QWidget* resetCards();

    MaintenancePageModel& model_;
    QScrollArea* scroll_ = nullptr;
    SettingsPageFrame* frame_ = nullptr;
    SettingsTabPicker* tabs_ = nullptr;
    QWidget* tabContents_[3] = {};
    QWidget* warning_ = nullptr;
    MaintenanceStatusArea* statusArea_ = nullptr;

    DataScopeControls* backupScope_ = nullptr;
    QPushButton* backUpLocal_ = nullptr;
    QCheckBox* includeSettings_ = nullptr;
    MaintenanceModelSelection* backupModels_ = nullptr;
    QPushButton* backUpSelected_ = nullptr;
    QLabel* noConnections_ = nullptr;
    QPushButton* backUpConnections_ = nullptr;
    BackupSetRestoreCard* backupSet_ = nullptr;
    QWidget* inspecting_ = nullptr;
    QWidget* inspectionIssue_ = nullptr;
    QLabel* inspectionIssueText_ = nullptr;
    QCheckBox* backUpBeforeReset_ = nullptr;
    MaintenanceModelSelection* resetModels_ = nullptr;
    DataScopeControls* clearScope_ = nullptr;
    QCheckBox* exportBeforeClear_ = nullptr;
    QPushButton* clear_ = nullptr;
    QLabel* clearScopeSummary_ = nullptr;

    ObservationBridge* modelBridge_ = nullptr;
    ObservationBridge* coordinatorBridge_ = nullptr;
    ObservationBridge* workspaceBridge_ = nullptr;
    bool confirmationQueued_ = false;
    // The Client-connections archive sheet, while the model holds a prompt.
    KORVELClientConnectionsArchiveDialog* archiveDialog_ = nullptr;
    bool archiveDialogQueued_ = false;
};

}  // namespace korvel
