#pragma once

#include <QDialog>

#include <array>
#include <memory>
#include <string>

#include "Views/Workspace/BrightArcConfigurationController.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace korvel {

class WorkspaceModel;

// The window-modal sheet that edits a Session's BrightArc options: thinking and sampling controls,
// the raw JSON of tools, structured output and history, and the state of the background check,
// over a BrightArcConfigurationController. Return saves while Save is enabled; Escape and the
// window's close button cancel. The sheet never closes itself: the presenter calls `dismiss`
// from `onSave` (when it stored the request) or `onCancel`. Main thread only.
class BrightArcConfigurationView final : public QDialog {
    Q_OBJECT

public:
    static constexpr const char* saveIdentifier = "flash-save-options";
    static constexpr const char* enableThinkingIdentifier = "flash-enable-thinking";
    static constexpr const char* configurationIdentifier = "flash-configuration-json";

    BrightArcConfigurationView(const std::string& configurationJSON, BrightArcConfigurationController::Actions actions,
                               Executor& mainExecutor, Executor& validationExecutor, QWidget* parent = nullptr);
    // Checks on the workspace model's background executor.
    BrightArcConfigurationView(const std::string& configurationJSON, BrightArcConfigurationController::Actions actions,
                               WorkspaceModel& workspace, QWidget* parent = nullptr);
    ~BrightArcConfigurationView() override;

    BrightArcConfigurationController& controller() { return *controller_; }

    // Ends the running check and closes the sheet.
    void dismiss();
    bool isDismissed() const { return isDismissed_; }

    QSize sizeHint() const override;

    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* restoreButton() const { return restoreButton_; }
    QCheckBox* enableThinkingToggle() const { return enableThinking_; }
    QCheckBox* preserveThinkingToggle() const { return preserveThinking_; }
    QComboBox* reasoningEffortPicker() const { return reasoningEffort_; }
    QLineEdit* numericEdit(std::size_t index) const { return numericEdits_.at(index); }
    QLineEdit* stopEdit() const { return stopEdit_; }
    QPlainTextEdit* configurationEditor() const { return configurationEditor_; }
    QToolButton* advancedDisclosure() const { return advancedDisclosure_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QLabel* failureLabel() const { return failureLabel_; }

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void refresh();

    std::unique_ptr<BrightArcConfigurationController> controller_;
    bool isDismissed_ = false;
    bool isRefreshing_ = false;
    QCheckBox* enableThinking_ = nullptr;
    QCheckBox* preserveThinking_ = nullptr;
    QComboBox* reasoningEffort_ = nullptr;
    std::array<QLineEdit*, brightArcNumericFields.size()> numericEdits_{};
    QLineEdit* stopEdit_ = nullptr;
    QToolButton* advancedDisclosure_ = nullptr;
    QWidget* advancedContent_ = nullptr;
    QPlainTextEdit* configurationEditor_ = nullptr;
    QWidget* checkingRow_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QProgressBar* checkingIndicator_ = nullptr;
    QWidget* failureRow_ = nullptr;
    QLabel* failureLabel_ = nullptr;
    QPushButton* restoreButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};

}  // namespace korvel
