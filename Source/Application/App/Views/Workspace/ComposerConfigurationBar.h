#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Foundation/UUID.h"
#include "Views/Workspace/ComposerPopUpButton.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace korvel {

class BrightArcConfigurationView;
class ModelCapacityInfoPopover;
class NemotronModelOptionsView;
class SessionWorkspaceViewModel;

// The configuration strip above a Session's composer. In the workspace it holds the model
// controls ("Model", the model pop-up, the capacity button, the Nemotron and BrightArc options
// buttons) and then the context controls ("Context" and the strategy pop-up); in the companion
// only the context controls. It opens the capacity popover and the two options sheets exactly
// while the view model's flags say so, and follows every change of the view model. The view
// model must outlive the strip. Main thread only.
class ComposerConfigurationBar final : public QWidget {
    Q_OBJECT

public:
    explicit ComposerConfigurationBar(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);
    ~ComposerConfigurationBar() override;

    // Brings every control, the popover and the sheets in line with the view model.
    void refresh();

    // Null in the companion presentation, like the model controls.
    QWidget* modelControls() const { return modelControls_; }
    ComposerPopUpButton* modelPicker() const { return modelPicker_; }
    QToolButton* capacityButton() const { return capacityButton_; }
    QPushButton* nemotronOptionsButton() const { return nemotronButton_; }
    QPushButton* brightArcOptionsButton() const { return brightArcButton_; }
    ComposerPopUpButton* contextPicker() const { return contextPicker_; }
    ModelCapacityInfoPopover* capacityPopover() const { return popover_; }
    BrightArcConfigurationView* brightArcSheet() const { return brightArcSheet_; }
    NemotronModelOptionsView* nemotronSheet() const { return nemotronSheet_; }

private:
    void buildModelControls(QHBoxLayout& row);
    void buildContextControls(QHBoxLayout& row);
    void replaceModelPicker();
    void presentPopover();
    void presentSheets();
    ComposerPopUpButton::Configuration modelPickerConfiguration() const;

    SessionWorkspaceViewModel& view_;
    ChangeNotifier::Subscription subscription_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool isRefreshing_ = false;
    bool needsRefresh_ = false;

    QWidget* modelControls_ = nullptr;
    QHBoxLayout* modelRow_ = nullptr;
    ComposerPopUpButton* modelPicker_ = nullptr;
    UUID pickerSessionID_;
    QToolButton* capacityButton_ = nullptr;
    QPushButton* nemotronButton_ = nullptr;
    QPushButton* brightArcButton_ = nullptr;
    ComposerPopUpButton* contextPicker_ = nullptr;
    QPointer<ModelCapacityInfoPopover> popover_;
    QPointer<BrightArcConfigurationView> brightArcSheet_;
    QPointer<NemotronModelOptionsView> nemotronSheet_;
};

}  // namespace korvel
