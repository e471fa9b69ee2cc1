#pragma once

#include <QWidget>

#include "Application/Setup/SetupAssistantModel.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace korvel {

class StyledLabel;

// The card of one starter model ("setup-starter-model-<id>"): role, name and description with the
// installation status beside them; publisher, licence, download size and recommended memory;
// the model hub and terms links; the two consent check boxes; and the controls of the state
// (progress with "Pause" and "Cancel", a waiting or failure line, "Resume", "Retry This Model" or
// the install button). Built once for a starter's texts and links; `apply` updates the status,
// the boxes and the controls in place, so progress reports change only the bar and its labels.
// Names, licences and the library's messages show as plain text. Main thread only; the model
// outlives the card.
class SetupStarterModelCard final : public QWidget {
    Q_OBJECT

public:
    SetupStarterModelCard(SetupAssistantModel& model, const CuratedModel& starter, const SetupAssistantModel::StarterCard& card,
                          QWidget* parent = nullptr);

    const CuratedModel& starter() const { return starter_; }
    // Whether `card` has the texts and links this card was built with.
    bool fits(const CuratedModel& starter, const SetupAssistantModel::StarterCard& card) const;
    void apply(const SetupAssistantModel::StarterCard& card);
    // Its links, check boxes and buttons, in reading order.
    std::vector<QWidget*> focusChain() const;

    QCheckBox* termsBox() const { return terms_; }
    QCheckBox* downloadBox() const { return download_; }
    QProgressBar* progressBar() const { return progress_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* cancelButton() const { return cancel_; }
    // Install, "Resume" or "Retry This Model", whichever the state offers.
    QPushButton* actionButton() const { return action_; }
    const std::vector<QPushButton*>& links() const { return links_; }

private:
    SetupAssistantModel& model_;
    CuratedModel starter_;
    SetupAssistantModel::StarterCard built_;
    QLabel* statusSymbol_;
    QLabel* statusText_;
    std::vector<QPushButton*> links_;
    QWidget* consents_;
    QCheckBox* terms_;
    QCheckBox* download_;
    QWidget* progressBlock_;
    StyledLabel* stage_;
    StyledLabel* percent_;
    QProgressBar* progress_;
    QPushButton* pause_;
    QPushButton* cancel_;
    QWidget* messageRow_;
    QLabel* messageSymbol_;
    QLabel* message_;
    QPushButton* action_;
};

}  // namespace korvel
