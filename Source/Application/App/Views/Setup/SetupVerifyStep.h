#pragma once

#include <QWidget>

#include <vector>

#include "Application/Setup/SetupAssistantModel.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace korvel {

// The verify page: the card "Current Model Roles" with the Default and the Fallback, the setup
// model's test row ("setup-model-test-<id>": icon or progress, name, status line and, after a
// failed test, its memory figures), the pending note, and either "Cancel Quick Test" or the run
// button with "Choose Another Model" and "Adjust Local Memory" (side by side when they fit, else
// stacked). `refresh` updates it in place. Main thread only; the model outlives it.
class SetupVerifyStep final : public QWidget {
    Q_OBJECT

public:
    explicit SetupVerifyStep(SetupAssistantModel& model, QWidget* parent = nullptr);
    void refresh();

    QLabel* defaultModel() const { return default_; }
    QLabel* fallbackModel() const { return fallback_; }
    QWidget* testRow() const { return row_; }
    QLabel* statusLine() const { return status_; }
    // The row's icon; it carries the symbol shown.
    QLabel* statusIcon() const { return icon_; }
    QProgressBar* progress() const { return progress_; }
    // The memory figures' labels as "Label: value", in order.
    std::vector<QString> detailTexts() const;
    QLabel* cleanupNote() const { return cleanupNote_; }
    QLabel* hint() const { return hint_; }
    QWidget* pendingNote() const { return pending_; }
    QPushButton* runButton() const { return run_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* chooseAnotherButton() const { return choose_; }
    QPushButton* adjustMemoryButton() const { return adjust_; }
    // Whether the recovery buttons sit side by side.
    bool recoveryIsHorizontal() const;
    std::vector<QWidget*> focusChain() const;

private:
    SetupAssistantModel& model_;
    QLabel* default_;
    QLabel* fallback_;
    QWidget* divider_;
    QWidget* row_;
    QProgressBar* progress_;
    QLabel* icon_;
    QLabel* name_;
    QLabel* status_;
    QWidget* details_;
    QVBoxLayout* detailsLayout_;
    std::vector<SetupAssistantModel::LabelledValue> shownDetails_;
    QLabel* cleanupNote_;
    QLabel* hint_;
    QWidget* pending_;
    QPushButton* cancel_;
    QWidget* actions_;
    QPushButton* run_;
    QWidget* recovery_;
    QPushButton* choose_;
    QPushButton* adjust_;
};

}  // namespace korvel
