#pragma once

#include <QWidget>

class QLabel;

namespace korvel {

class SetupAssistantModel;

// The welcome page: what Local-first means here, this computer's memory, the protected system
// reserve and the inference provider. Main thread only; the model outlives the page.
class SetupWelcomeStep final : public QWidget {
    Q_OBJECT

public:
    explicit SetupWelcomeStep(SetupAssistantModel& model, QWidget* parent = nullptr);
    void refresh();

private:
    SetupAssistantModel& model_;
    QLabel* memory_;
};

}  // namespace korvel
