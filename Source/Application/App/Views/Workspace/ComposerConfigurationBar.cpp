/*
 * Builds a row of message settings from the view model and keeps its controls in step with it.
 * Control choices go to the view model, and refresh reads its state back into the controls, the
 * capacity popover and the two options sheets. The popover and sheets follow presented flags in
 * the view state, so a click handler asks for them rather than creating them. The companion
 * presentation gets the context picker alone, which is why the code for the model controls runs
 * behind a null check in refresh.
 */
#include "Views/Workspace/ComposerConfigurationBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/BrightArcConfigurationView.h"
#include "Views/Workspace/ModelCapacityInfoPopover.h"
#include "Views/LocalModels/NemotronModelOptionsView.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

// Carries over everything a pop-up button takes from a choice except its help text, so callers set
// the tooltip themselves.
ComposerPopUpButton::Configuration configurationOf(const SessionWorkspaceViewModel::PopUpChoice& choice,
                                                   ComposerPopUpSelectionHandler onSelect) {
    ComposerPopUpButton::Configuration configuration;
    configuration.options = choice.options;
    configuration.selectedID = choice.selectedID;
    configuration.placeholder = choice.placeholder;
    configuration.accessibilityLabel = choice.accessibilityLabel;
    configuration.accessibilityIdentifier = choice.accessibilityIdentifier;
    configuration.isEnabled = choice.isEnabled;
    configuration.onSelect = std::move(onSelect);
    return configuration;
}

// The help text serves as both tooltip and accessible description. The fixed size policy keeps the
// button at its size hint when the row has room to spare.
QPushButton* optionsButton(const char* identifier, const char* help, QWidget* parent) {
    auto* button = new QPushButton(QStringLiteral("Options"), parent);
    SymbolIcon::assign(*button, "slider.horizontal.3");
    button->setObjectName(QString::fromUtf8(identifier));
    button->setToolTip(QString::fromUtf8(help));
    button->setAccessibleDescription(QString::fromUtf8(help));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

}  // namespace

// The presentation is read once, here, and decides which controls exist for the life of the bar. A
// companion bar centres the context controls between two equal stretches; otherwise both groups
// sit at the leading edge with one stretch after them.
ComposerConfigurationBar::ComposerConfigurationBar(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("composer-configuration-bar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    const bool companion = view_.presentation() == SessionWorkspaceViewModel::Presentation::companion;
    row->setSpacing(companion ? 8 : 12);
    if (companion) {
        row->addStretch(1);
        buildContextControls(*row);
        row->addStretch(1);
    } else {
        buildModelControls(*row);
        buildContextControls(*row);
        row->addStretch(1);
    }
    // Observing starts after the controls are built because refresh uses the context picker
    // without a null check. The direct call then applies the state that building leaves out, such
    // as button visibility and flags that are already set.
    subscription_ = view_.changes().observe([this] { refresh(); });
    refresh();
}

ComposerConfigurationBar::~ComposerConfigurationBar() {
    *alive_ = false;
    // Notifications end before anything is deleted, so no refresh can run on a half-destroyed bar.
    // The popover and sheets are deleted here, while the members their callbacks reach through
    // this still exist, instead of later by the base class as children.
    subscription_.reset();
    if (brightArcSheet_) brightArcSheet_->dismiss();
    delete brightArcSheet_.data();
    delete nemotronSheet_.data();
    delete popover_.data();
}

void ComposerConfigurationBar::buildModelControls(QHBoxLayout& row) {
    modelControls_ = new QWidget(this);
    modelControls_->setObjectName(QStringLiteral("composer-model-controls"));
    modelRow_ = new QHBoxLayout(modelControls_);
    modelRow_->setContentsMargins(0, 0, 0, 0);
    modelRow_->setSpacing(6);
    modelRow_->addWidget(new StyledLabel(QStringLiteral("Model"), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary,
                                         modelControls_));

    replaceModelPicker();

    capacityButton_ = new QToolButton(modelControls_);
    capacityButton_->setObjectName(QStringLiteral("model-capacity-info"));
    SymbolIcon::assign(*capacityButton_, "info.circle");
    capacityButton_->setAutoRaise(true);
    capacityButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    capacityButton_->setText(QStringLiteral("Model capacity information"));
    capacityButton_->setAccessibleName(QStringLiteral("Model capacity information"));
    capacityButton_->setToolTip(QStringLiteral("Show selected model capacity information"));
    capacityButton_->setFocusPolicy(Qt::StrongFocus);
    // The click only inverts the flag, so a second click asks for the popover to close;
    // presentPopover does the showing and hiding.
    connect(capacityButton_, &QToolButton::clicked, this,
            [this] { view_.setModelCapacityInfoPresented(!view_.state.isModelCapacityInfoPresented); });
    modelRow_->addWidget(capacityButton_);

    nemotronButton_ = optionsButton("nemotron-options", "Configure Nemotron thinking and reasoning presentation", modelControls_);
    connect(nemotronButton_, &QPushButton::clicked, this, [this] { view_.setNemotronOptionsPresented(true); });
    modelRow_->addWidget(nemotronButton_);

    brightArcButton_ = optionsButton("bright-arc-options", "Configure Qwen thinking, sampling, JSON output and tools", modelControls_);
    connect(brightArcButton_, &QPushButton::clicked, this, [this] { view_.openBrightArcConfiguration(); });
    modelRow_->addWidget(brightArcButton_);

    row.addWidget(modelControls_, 0, Qt::AlignVCenter);
}

void ComposerConfigurationBar::buildContextControls(QHBoxLayout& row) {
    auto* controls = new QWidget(this);
    controls->setObjectName(QStringLiteral("composer-context-controls"));
    auto* line = new QHBoxLayout(controls);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(new StyledLabel(QStringLiteral("Context"), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, controls));
    const SessionWorkspaceViewModel::PopUpChoice choice = view_.contextStrategyChoice();
    contextPicker_ = new ComposerPopUpButton(configurationOf(choice, [this](const std::string& id) { return view_.selectContextStrategy(id); }),
                                             controls);
    contextPicker_->setMinimumWidth(175);
    contextPicker_->setToolTip(QString::fromStdString(choice.help));
    line->addWidget(contextPicker_);
    row.addWidget(controls, 0, Qt::AlignVCenter);
}

ComposerPopUpButton::Configuration ComposerConfigurationBar::modelPickerConfiguration() const {
    return configurationOf(view_.modelChoice(), [this](const std::string& id) { return view_.selectModel(id); });
}

// The model pop-up belongs to one Session: another Session gets a control of its own, so nothing
// held by an open list or a deferred selection of the old one reaches the new Session.
void ComposerConfigurationBar::replaceModelPicker() {
    // Position 1 is right after the "Model" label, which must already be in the row at position 0.
    // A replacement takes over the index of the old picker and so stays in front of the capacity
    // button.
    int index = 1;
    if (modelPicker_ != nullptr) {
        index = modelRow_->indexOf(modelPicker_);
        modelRow_->removeWidget(modelPicker_);
        modelPicker_->coordinator().detach();
        modelPicker_->hide();
        // Deletion waits for the event loop, so the old picker remains valid if this runs inside
        // one of its own calls. Hiding it first keeps it from showing beside its successor.
        modelPicker_->deleteLater();
    }
    modelPicker_ = new ComposerPopUpButton(modelPickerConfiguration(), modelControls_);
    modelPicker_->setMinimumWidth(260);
    modelPicker_->setMaximumWidth(380);
    pickerSessionID_ = view_.session().id;
    modelRow_->insertWidget(index, modelPicker_);
}

// Calls made during a pass do not nest: they set needsRefresh_ and return, and the outer call runs
// another pass. For example, a change reported while the sheets are presented leads to a second
// pass with the new state.
void ComposerConfigurationBar::refresh() {
    if (isRefreshing_) {
        needsRefresh_ = true;
        return;
    }
    isRefreshing_ = true;
    do {
        // Cleared before any state is read, so a request arriving at any point in this pass still
        // causes another one.
        needsRefresh_ = false;
        const SessionWorkspaceViewModel::PopUpChoice context = view_.contextStrategyChoice();
        contextPicker_->update(configurationOf(context, [this](const std::string& id) { return view_.selectContextStrategy(id); }));
        if (modelControls_ != nullptr) {
            if (pickerSessionID_ != view_.session().id) {
                replaceModelPicker();
            } else {
                modelPicker_->update(modelPickerConfiguration());
            }
            // Set after the picker is updated or replaced, so a new picker gets its help text too.
            modelPicker_->setToolTip(QString::fromStdString(view_.modelChoice().help));
            capacityButton_->setEnabled(view_.isModelCapacityInfoEnabled());
            const bool optionsEnabled = view_.areModelOptionsEnabled();
            nemotronButton_->setVisible(view_.showsNemotronOptions());
            nemotronButton_->setEnabled(optionsEnabled);
            brightArcButton_->setVisible(view_.showsBrightArcOptions());
            brightArcButton_->setEnabled(optionsEnabled);
            presentPopover();
        }
        presentSheets();
    } while (needsRefresh_);
    isRefreshing_ = false;
}

void ComposerConfigurationBar::presentPopover() {
    // Closing only hides the popover; the same object is filled and shown again next time.
    if (!view_.state.isModelCapacityInfoPresented) {
        if (popover_ && popover_->isVisible()) popover_->hide();
        return;
    }
    if (!popover_) {
        // The callback can arrive while the bar is being destroyed. The flag is then false though
        // it still exists, so its value is checked as well as the lock, and the view model is left
        // alone.
        popover_ = new ModelCapacityInfoPopover(
            [this, alive = std::weak_ptr<bool>(alive_)] {
                const auto living = alive.lock();
                if (living && *living) view_.setModelCapacityInfoPresented(false);
            },
            this);
    }
    // Runs on each refresh while presented, so an open popover shows current figures without being
    // popped up again.
    popover_->setInfo(view_.modelCapacityInfo());
    if (!popover_->isVisible()) popover_->popUp(*capacityButton_);
}

void ComposerConfigurationBar::presentSheets() {
    // The sheet starts from the draft in the view state, and its text action writes back to that
    // draft. The save result is dropped here; this method closes the sheet only once the flag is
    // false.
    if (view_.state.isBrightArcConfigurationPresented && !brightArcSheet_) {
        BrightArcConfigurationController::Actions actions{
            [this](const std::string& text) { view_.state.brightArcConfigurationDraft = text; },
            [this](const RuntimeBrightArcRequest& request) { (void)view_.saveBrightArcConfiguration(request); },
            [this] { view_.closeBrightArcConfiguration(); }};
        brightArcSheet_ = new BrightArcConfigurationView(view_.state.brightArcConfigurationDraft, std::move(actions), view_.model(), this);
        brightArcSheet_->setWindowModality(Qt::WindowModal);
        brightArcSheet_->open();
    } else if (!view_.state.isBrightArcConfigurationPresented && brightArcSheet_) {
        BrightArcConfigurationView* sheet = brightArcSheet_;
        // The member is cleared before dismissing, so a call back into this method finds no sheet
        // to dismiss twice.
        brightArcSheet_ = nullptr;
        sheet->dismiss();
        sheet->deleteLater();
    }

    const std::optional<CuratedModel> nemotron = view_.model().selectedInstalledModel(view_.session().id);
    // Opening also needs a selected installed model. If the flag is set without one, nothing
    // appears, and a later refresh opens the sheet once a model is there. A sheet already open is
    // not rebuilt when the selection changes.
    if (view_.state.isNemotronOptionsPresented && !nemotronSheet_ && nemotron) {
        nemotronSheet_ = presentNemotronModelOptions(*nemotron, view_.model().localModels(), view_.defaults(),
                                                     [this] { view_.setNemotronOptionsPresented(false); }, *this,
                                                     view_.given().nemotronPin);
    } else if (!view_.state.isNemotronOptionsPresented && nemotronSheet_) {
        NemotronModelOptionsView* sheet = nemotronSheet_;
        nemotronSheet_ = nullptr;
        sheet->dismiss();
    }
}

}  // namespace korvel
