#pragma once

#include <QLineEdit>
#include <QWidget>

#include <memory>

#include "Foundation/ChangeNotifier.h"

class QCheckBox;
class QLabel;

namespace korvel {

class ManualOutputBudgetModel;
class PrivateModePreferences;
class SettingsViewState;
class UserDefaults;
class WorkspaceModel;

// The token field: tells its focus changes as it gains and loses focus, whatever the reason.
class ManualOutputTokensField final : public QLineEdit {
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

signals:
    void focusChanged(bool focused);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// The Advanced User Options page ("advanced-user-options-settings"): the "Private Mode" card, whose
// switch ("private-mode-setting") only asks the workspace and then shows the stored flag, and the
// "Local output budgeting" card with "automatic-output-budgeting", the manual token field
// ("manual-maximum-output-tokens", only in the manual state) and its orange warning. The Settings
// view tells it when it appears and disappears. Main thread only; everything given must outlive it.
class AdvancedSettingsPage final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* privateModeNote = "Only local models can receive requests. Client connections, including localhost providers, are blocked.";
    static constexpr const char* internetNote = "Model downloads and News may still use the internet.";

    AdvancedSettingsPage(std::shared_ptr<UserDefaults> defaults, SettingsViewState& state, PrivateModePreferences* privateMode,
                         WorkspaceModel* workspace, QWidget* parent = nullptr);
    ~AdvancedSettingsPage() override;

    void pageAppeared();
    void pageDisappeared();

    ManualOutputBudgetModel& budget() { return *budget_; }
    QCheckBox* privateModeSwitch() const { return privateMode_; }
    QCheckBox* automaticSwitch() const { return automatic_; }
    ManualOutputTokensField* tokenField() const { return field_; }
    QLabel* warningLabel() const { return warning_; }

private:
    void refresh();
    void showPrivateMode();

    SettingsViewState& state_;
    std::unique_ptr<ManualOutputBudgetModel> budget_;
    PrivateModePreferences* privateModePreferences_;
    WorkspaceModel* workspace_;
    ChangeNotifier::Subscription privateModeChanges_;
    QCheckBox* privateMode_ = nullptr;
    QCheckBox* automatic_ = nullptr;
    QWidget* manualRow_ = nullptr;
    ManualOutputTokensField* field_ = nullptr;
    QLabel* warning_ = nullptr;
};

}  // namespace korvel
