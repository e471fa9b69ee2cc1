#pragma once

#include <QWidget>

#include <vector>

#include "Application/Setup/SetupReadinessRows.h"

class QLabel;
class QPushButton;

namespace korvel {

class KORVELAppearanceCoordinator;
class SetupAssistantModel;

// One line of the readiness summary: a green check or an open circle, the title, and the value
// at the trailing edge; read by accessibility as one element ("Title, value").
class SetupReadinessRowView final : public QWidget {
    Q_OBJECT

public:
    explicit SetupReadinessRowView(QWidget* parent = nullptr);
    void display(const SetupReadinessRow& row);

    QString title() const;
    QString value() const;
    bool isComplete() const { return complete_; }
    // The symbol shown: "checkmark.circle.fill" or "circle".
    QString symbol() const;

private:
    QLabel* mark_;
    QLabel* title_;
    QLabel* value_;
    bool complete_ = false;
};

// The readiness page: the summary rows, "Verify a Local Model" ("setup-reopen-model-verification")
// while the setup model has not passed, the appearance row and the note on what the Quick Test
// shows. `refresh` redraws it from the model and the appearance coordinator as they are now.
// Main thread only; both outlive the page.
class SetupReadinessStep final : public QWidget {
    Q_OBJECT

public:
    SetupReadinessStep(SetupAssistantModel& model, KORVELAppearanceCoordinator& appearance, QWidget* parent = nullptr);
    void refresh();

    // The five summary rows, then the appearance row.
    const std::vector<SetupReadinessRowView*>& rows() const { return rows_; }
    QPushButton* verifyButton() const { return verify_; }
    QLabel* note() const { return note_; }

private:
    SetupAssistantModel& model_;
    KORVELAppearanceCoordinator& appearance_;
    std::vector<SetupReadinessRowView*> rows_;
    QPushButton* verify_;
    QLabel* note_;
};

}  // namespace korvel
