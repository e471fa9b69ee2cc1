#pragma once

#include <QLineEdit>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "Application/Settings/InstalledModelsPresentation.h"
#include "Application/Settings/ModelsMemoryPageModel.h"
#include "Application/SystemMemorySnapshot.h"
#include "Foundation/ObservationRegistrar.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace korvel {

class InstalledModelsTab;
class KORVELAlertPresenting;
class KORVELSetupAssistantCoordinator;
class LocalModelsView;
class SettingsTabPicker;
class SettingsViewState;
class UserDefaults;
class WorkspaceModel;

// The Models page ("models-settings"): the tab picker "models-settings-tabs" over
//  - Memory: the card "Memory and runtime" with the budget field ("local-memory-budget-field",
//    committing on every edit and on Return), the stepper ("local-memory-budget-stepper", two
//    buttons that start from the stored budget), the orange warning ("local-memory-budget-warning")
//    or the allowed range ("local-memory-budget-range"), the switch "automatic-model-caching", the
//    Local memory status rows with one row per worker, and "runtime-status";
//  - Models: the installed models, their roles and the way back into model verification
//    (InstalledModelsTab);
//  - Model Catalogue: the card "Model catalogue" with the Local Models pane embedded (no "Done").
// The rows redraw in place when the workspace, the library or the view state changes; the field's
// text is replaced only when the draft differs from it. The Settings view tells the page when it
// appears and disappears; switching tabs is neither. Main thread only; everything given must
// outlive it.
class ModelsSettingsPage final : public QWidget {
    Q_OBJECT

public:
    static constexpr int budgetFieldWidth = 88;
    static constexpr int budgetRowSpacing = 10;

    struct Options {
        ModelsMemoryPageModel::Calls calls;
        // What the embedded pane samples memory with; default SystemMemorySnapshot::current.
        std::function<SystemMemorySnapshot()> sampleMemory;
        // The Models tab: the set-up state it shows, the verification action (none leaves out
        // the verification card), the alerts a removal is confirmed with (none: its own
        // AlertPresenter) and its workspace calls.
        KORVELSetupAssistantCoordinator* setupAssistant = nullptr;
        std::function<void()> openLocalModelVerification;
        KORVELAlertPresenting* alerts = nullptr;
        InstalledModelsPresentation::Calls installedModelsCalls;
    };

    ModelsSettingsPage(WorkspaceModel& workspace, std::shared_ptr<UserDefaults> defaults, SettingsViewState& state, Options options,
                       QWidget* parent = nullptr);
    ~ModelsSettingsPage() override;

    void pageAppeared();
    void pageDisappeared();

    ModelsMemoryPageModel& model() { return *model_; }
    SettingsTabPicker* tabPicker() const { return tabs_; }
    QWidget* tabContent(int index) const;
    QLineEdit* budgetField() const { return field_; }
    QPushButton* incrementButton() const { return increment_; }
    QPushButton* decrementButton() const { return decrement_; }
    QLabel* warningLabel() const { return warning_; }
    QLabel* rangeLabel() const { return range_; }
    QCheckBox* cachingSwitch() const { return caching_; }
    QLabel* runtimeStatus() const { return runtime_; }
    LocalModelsView* catalogueView() const { return catalogue_; }
    InstalledModelsTab* installedModelsTab() const { return installed_; }
    // The value shown beside a status label; none for an unknown label.
    QLabel* statusValue(const QString& label) const;
    // The worker rows' labels and values, and the no-worker notice (hidden when not shown).
    std::vector<std::pair<QString, QString>> workerRows() const;
    QLabel* noWorkerNotice() const { return noWorkers_; }

private:
    QWidget* memoryTab();
    QWidget* catalogueTab(WorkspaceModel& workspace, const std::shared_ptr<UserDefaults>& defaults, Options& options);
    void refresh();
    void showSelectedTab();

    SettingsViewState& state_;
    ObservationRegistrar::Subscription tabChanges_;
    std::unique_ptr<ModelsMemoryPageModel> model_;
    SettingsTabPicker* tabs_ = nullptr;
    QStackedWidget* contents_ = nullptr;
    QLineEdit* field_ = nullptr;
    QPushButton* increment_ = nullptr;
    QPushButton* decrement_ = nullptr;
    QWidget* warningRow_ = nullptr;
    QLabel* warningSymbol_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* range_ = nullptr;
    QCheckBox* caching_ = nullptr;
    std::vector<std::pair<QLabel*, QLabel*>> statusRows_;
    QWidget* workers_ = nullptr;
    QVBoxLayout* workerRows_ = nullptr;
    std::vector<QWidget*> workerWidgets_;
    QLabel* noWorkers_ = nullptr;
    QLabel* runtimeSymbol_ = nullptr;
    QLabel* runtime_ = nullptr;
    LocalModelsView* catalogue_ = nullptr;
    InstalledModelsTab* installed_ = nullptr;
};

}  // namespace korvel
