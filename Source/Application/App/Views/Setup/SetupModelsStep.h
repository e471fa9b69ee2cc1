#pragma once

#include <QWidget>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Application/Setup/SetupAssistantModel.h"

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace korvel {

class SetupCard;
class SetupStarterModelCard;

// The models page: the card of the installed models with the "Model to verify" picker (or the
// notice that none qualifies), one card per starter model not yet installed, and the notice that
// the catalogue has no starters. `refresh` updates it in place; a starter's card is made when it
// appears and dropped when it is installed. Main thread only; the model outlives it.
class SetupModelsStep final : public QWidget {
    Q_OBJECT

public:
    explicit SetupModelsStep(SetupAssistantModel& model, QWidget* parent = nullptr);
    void refresh();

    QComboBox* picker() const { return picker_; }
    // The starter's card; none when it has none.
    SetupStarterModelCard* starterCard(const std::string& modelID) const;
    // The picker and every card's controls, in reading order.
    std::vector<QWidget*> focusChain() const;

signals:
    // Cards came or went: the focus chain changed.
    void cardsChanged();

private:
    SetupAssistantModel& model_;
    SetupCard* installed_;
    QComboBox* picker_;
    QWidget* recommendedRow_;
    QLabel* recommended_;
    SetupCard* noModel_;
    QVBoxLayout* cardsLayout_;
    SetupCard* unavailable_;
    std::vector<std::pair<std::string, KORVELSetupModelSelection>> entries_;
    std::vector<SetupStarterModelCard*> cards_;
};

}  // namespace korvel
