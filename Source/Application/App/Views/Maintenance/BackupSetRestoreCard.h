#pragma once

#include <QWidget>

#include <vector>

#include "Views/Maintenance/BackupSetCardState.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvel {

class MaintenancePageModel;

// The content of the Restore tab's "Backup Set" card ("maintenance-backup-set-restore"): the
// folder button, the inspection line or its error, then for an inspected folder its path, the
// model list, the System Settings section, the issues and "Restore Selected…" (or the text that
// nothing usable was found). It draws what `update` hands it; every edit goes to the model.
// Rows are made again only when the inspected choices change, so focus survives a refresh.
class BackupSetRestoreCard final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* rowIdentifierPrefix = "maintenance-restore-model-";

    explicit BackupSetRestoreCard(MaintenancePageModel& model, QWidget* parent = nullptr);

    void update(const BackupSetCardState& state);

    QPushButton* chooseButton() const { return choose_; }
    QPushButton* restoreButton() const { return restore_; }
    QPushButton* selectAllButton() const { return selectAll_; }
    QPushButton* deselectAllButton() const { return deselectAll_; }
    QCheckBox* includeSettingsBox() const { return includeSettings_; }
    QComboBox* archivePicker() const { return archivePicker_; }
    QComboBox* defaultPicker() const { return defaultPicker_; }
    QComboBox* fallbackPicker() const { return fallbackPicker_; }
    // The boxes of the model rows, in inventory order.
    const std::vector<QCheckBox*>& rowBoxes() const { return rowBoxes_; }

private:
    void rebuildRows(const BackupSetCardState& state);
    void rebuildIssues(const std::vector<std::string>& issues);
    void rebuildSavedLines(const std::vector<std::string>& lines);

    MaintenancePageModel& model_;
    QPushButton* choose_;
    QWidget* inspecting_;
    QWidget* error_;
    QLabel* errorText_ = nullptr;
    QLabel* path_;
    QWidget* models_;
    QVBoxLayout* rows_;
    QPushButton* selectAll_;
    QPushButton* deselectAll_;
    QLabel* footer_;
    QLabel* capacity_;
    QWidget* settings_;
    QCheckBox* includeSettings_;
    QWidget* settingsDetails_;
    QWidget* archiveRow_;
    QComboBox* archivePicker_;
    QVBoxLayout* savedLines_;
    QWidget* defaultRow_;
    QComboBox* defaultPicker_;
    QWidget* fallbackRow_;
    QComboBox* fallbackPicker_;
    QWidget* planError_;
    QLabel* planErrorText_ = nullptr;
    QVBoxLayout* issues_;
    QPushButton* restore_;
    QLabel* nothingFound_;

    std::vector<KORVELModelRestoreChoice> shownChoices_;
    bool rowsBuilt_ = false;
    std::vector<QCheckBox*> rowBoxes_;
    std::vector<std::string> shownIssues_;
    std::vector<std::string> shownSavedLines_;
    std::vector<MaintenancePickerOption<std::filesystem::path>> shownArchiveOptions_;
};

}  // namespace korvel
