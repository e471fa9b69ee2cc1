#pragma once

#include <QWidget>

#include <map>
#include <memory>

#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Setup/SetupAssistantModel.h"
#include "Foundation/ChangeNotifier.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace korvel {

class Executor;
class KORVELAppearanceCoordinator;
class ObservationBridge;
class SetupAppearanceStep;
class SetupReadinessStep;
class SetupMemoryStep;
class SetupModelsStep;
class SetupStepRow;
class SetupVerifyStep;
class SetupWelcomeStep;
class StyledLabel;

// The setup assistant window's content ("setup-assistant"): the sidebar with the brand mark, one
// row per step (disabled while unavailable or busy, checked when complete) and the note on
// automatic presentation; beside it the page of the shown step in a scroll area above the
// navigation bar ("Close Setup", "Back", the step's primary control). It is a view of its
// SetupAssistantModel: widgets are built once and updated in place when the model or the
// coordinator changes. The appearance step writes to the appearance coordinator it is given (the
// application's; without one it keeps its own over the model's defaults). It tells the model when
// it comes on screen and when it goes away (hidden other than by minimising, or destroyed). Main
// thread only.
class KORVELSetupAssistantView final : public QWidget {
    Q_OBJECT

public:
    KORVELSetupAssistantView(Executor& mainExecutor, SetupAssistantModel::Inputs inputs, KORVELAppearanceCoordinator* appearance = nullptr,
                             QWidget* parent = nullptr);
    ~KORVELSetupAssistantView() override;

    SetupAssistantModel& model() const { return *model_; }
    KORVELSetupStep selectedStep() const { return model_->selectedStep(); }

    SetupStepRow* stepButton(KORVELSetupStep step) const;
    QPushButton* closeButton() const { return close_; }
    QPushButton* backButton() const { return back_; }
    // The first primary control (the only one on every step so far).
    QPushButton* primaryButton() const { return primary_; }
    QLabel* noteLabel() const;
    SetupMemoryStep* memoryStep() const { return memoryStep_; }
    SetupModelsStep* modelsStep() const { return modelsStep_; }
    SetupVerifyStep* verifyStep() const { return verifyStep_; }
    // The control before the primary one when a step offers two; hidden otherwise.
    QPushButton* secondaryButton() const { return secondary_; }
    SetupAppearanceStep* appearanceStep() const { return appearanceStep_; }
    SetupReadinessStep* readinessStep() const { return readinessStep_; }
    // The page shown for the selected step.
    QWidget* currentPage() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildSidebar();
    QWidget* buildNavigationBar();
    QWidget* placeholderPage(KORVELSetupStep step);
    void refresh();
    void orderFocus();
    void checkPresence();

    std::shared_ptr<SetupAssistantModel> model_;
    ObservationBridge* modelBridge_ = nullptr;
    ObservationBridge* stateBridge_ = nullptr;
    ObservationBridge* libraryBridge_ = nullptr;
    ChangeNotifier::Subscription libraryChanges_;
    std::map<KORVELSetupStep, SetupStepRow*> rows_;
    std::map<KORVELSetupStep, QWidget*> pages_;
    StyledLabel* note_ = nullptr;
    SetupWelcomeStep* welcomeStep_ = nullptr;
    SetupMemoryStep* memoryStep_ = nullptr;
    SetupModelsStep* modelsStep_ = nullptr;
    SetupVerifyStep* verifyStep_ = nullptr;
    std::unique_ptr<KORVELAppearanceCoordinator> ownAppearance_;
    SetupAppearanceStep* appearanceStep_ = nullptr;
    SetupReadinessStep* readinessStep_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPushButton* secondary_ = nullptr;
    SetupAssistantModel::NavigationBar shownBar_;
    bool onScreen_ = false;
};

}  // namespace korvel
