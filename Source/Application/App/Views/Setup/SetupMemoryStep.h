#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace korvel {

class SetupAssistantModel;

// The Local memory page: this computer's memory, the reserve and the permitted range, the budget
// field with "GiB" and "Use Minimum", and the status line of the typed value or of its save.
// Typing changes only the model's draft; `refresh` updates the widgets in place and leaves the
// field's text alone while it already shows the draft. Main thread only; the model outlives it.
class SetupMemoryStep final : public QWidget {
    Q_OBJECT

public:
    explicit SetupMemoryStep(SetupAssistantModel& model, QWidget* parent = nullptr);
    void refresh();

    QLineEdit* budgetField() const { return field_; }
    QPushButton* useMinimumButton() const { return useMinimum_; }
    // The status line's text label; its object name is the status identifier when it has one.
    QLabel* statusText() const { return statusText_; }

private:
    SetupAssistantModel& model_;
    QLabel* machine_;
    QLabel* range_;
    QWidget* budgetRow_;
    QLineEdit* field_;
    QPushButton* useMinimum_;
    QProgressBar* progress_;
    QLabel* statusSymbol_;
    QLabel* statusText_;
};

}  // namespace korvel
