#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <vector>

#include "Application/ProviderSettings/ProviderConnectionEditorModel.h"
#include "Foundation/ChangeNotifier.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace korvel {

class ObservationBridge;
class StyledLabel;

// The sheet in which one Client connection is created or edited ("client-connection-editor"): a
// window-modal dialog of a fixed 720 × 660, closed only through its buttons (Escape is
// "Cancel"). Its state and every decision live in ProviderConnectionEditorModel; the dialog
// redraws from it once per event-loop turn after any change, and feeds it the window's active
// state and every edit. The key fields never put the key anywhere but their own text: no tool
// tip, accessible name or description holds it, and closing clears them. Main thread only; the
// store and the preference must outlive the dialog.
class ProviderConnectionEditor final : public QDialog {
    Q_OBJECT

public:
    ProviderConnectionEditor(Executor& mainExecutor, ProviderConnectionStore& store, PrivateModePreferences& privateMode,
                             ProviderConnection initial, std::function<void()> close, QWidget* parent = nullptr,
                             ProviderConnectionEditorModel::ClientFactory makeClient = {});
    ~ProviderConnectionEditor() override;

    ProviderConnectionEditorModel& model() { return *model_; }

    // Escape and the window's close go through "Cancel".
    void reject() override;

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* makeConnectionPage();
    QWidget* makeKeyGroup(QWidget* parent);
    QWidget* makeAdvanced(QWidget* parent);
    QWidget* makeModelsPage();
    QWidget* makeTestPage();
    void refresh();
    void refreshKeyGroup();
    void refreshModels(bool requestsAllowed);
    void refreshTest(bool requestsAllowed);
    void applyTabOrder();
    void finish();

    std::unique_ptr<ProviderConnectionEditorModel> model_;
    PrivateModePreferences& privateMode_;
    ProviderConnectionStore& store_;
    std::unique_ptr<ObservationBridge> bridge_;
    ChangeNotifier::Subscription privateModeSubscription_;
    ChangeNotifier::Subscription storeSubscription_;
    bool finished_ = false;

    StyledLabel* title_ = nullptr;
    QWidget* privateModeNotice_ = nullptr;
    QCheckBox* enabled_ = nullptr;
    std::vector<QPushButton*> pages_;
    QStackedWidget* stack_ = nullptr;
    QLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;

    QLineEdit* name_ = nullptr;
    QLineEdit* baseURL_ = nullptr;
    QComboBox* authentication_ = nullptr;
    QWidget* headerRow_ = nullptr;
    QLineEdit* headerName_ = nullptr;
    QWidget* keyGroup_ = nullptr;
    QLineEdit* secureKey_ = nullptr;
    QLineEdit* clearKey_ = nullptr;
    QScrollArea* savedKeyScroll_ = nullptr;
    QLabel* savedKey_ = nullptr;
    QToolButton* eye_ = nullptr;
    QLabel* readFailure_ = nullptr;
    StyledLabel* keyNote_ = nullptr;
    QCheckBox* automaticCapabilities_ = nullptr;
    QToolButton* advancedToggle_ = nullptr;
    QWidget* advanced_ = nullptr;
    QLineEdit* metadataPath_ = nullptr;
    QCheckBox* streaming_ = nullptr;
    QLineEdit* outputLimit_ = nullptr;
    QLabel* outputLimitError_ = nullptr;
    QWidget* outputFieldRow_ = nullptr;
    QComboBox* outputField_ = nullptr;
    QLineEdit* timeout_ = nullptr;
    QPushButton* discoverCapabilities_ = nullptr;
    QPushButton* testConnection_ = nullptr;
    StyledLabel* connectionSummary_ = nullptr;

    // The Models tab.
    struct ModelRow {
        QCheckBox* enabled = nullptr;
        QWidget* unlisted = nullptr;
        QCheckBox* favourite = nullptr;
        QComboBox* image = nullptr;
        QLabel* status = nullptr;
        QWidget* summary = nullptr;
    };
    QLineEdit* manualModel_ = nullptr;
    QPushButton* addModel_ = nullptr;
    QPushButton* refreshModels_ = nullptr;
    QPushButton* modelsDiscover_ = nullptr;
    StyledLabel* modelsSummary_ = nullptr;
    QWidget* modelRows_ = nullptr;
    std::vector<ModelRow> rows_;
    // What the rows were built from: ids, records and the binding they were judged against.
    std::string rowsBuiltFrom_;
    QWidget* defaultRow_ = nullptr;
    QComboBox* defaultModel_ = nullptr;

    // The Test tab.
    QComboBox* testModel_ = nullptr;
    QPushButton* testButton_ = nullptr;
    QWidget* replyBox_ = nullptr;
    QLabel* reply_ = nullptr;
    QWidget* passed_ = nullptr;
    QLabel* passedText_ = nullptr;
    QLabel* passedDetail_ = nullptr;
};

}  // namespace korvel
