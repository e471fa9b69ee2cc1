/*
 * Checks how the settings offered with the composer, namely the model, the context strategy, the
 * options of certain models and the capacity information, follow the Session, the installed models
 * and the saved Clients. Some tests question the view model alone; others put a
 * ComposerConfigurationBar over it, click its buttons and compare the view model's presented flags
 * with the sheet or popover the bar holds. The Nemotron pin and the stored Clients are set before
 * make(), and Session changes then go through update(). No event loop is run between a change and
 * its check, so the bar has to follow at once.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPreferenceKeys.h"
#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"
#include "LocalModels/NemotronModelOptions.h"
#include "Support/Artifacts.h"
#include "Support/NemotronTestPin.h"
#include "Views/Workspace/BrightArcConfigurationView.h"
#include "Views/Workspace/ComposerConfigurationBar.h"
#include "Views/Workspace/ComposerNotices.h"
#include "Views/LocalModels/NemotronModelOptionsView.h"
#include "Views/Workspace/ModelCapacityInfoPopover.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Keeps the order of the options, so comparing with a full list checks the order as well, and that
// nothing else is offered.
std::vector<std::string> ids(const SessionWorkspaceViewModel::PopUpChoice& choice) {
    std::vector<std::string> result;
    for (const auto& option : choice.options) result.push_back(option.id);
    return result;
}

// Uses the same order as ids(), so equal positions in the two lists belong to the same entry.
std::vector<std::string> titles(const SessionWorkspaceViewModel::PopUpChoice& choice) {
    std::vector<std::string> result;
    for (const auto& option : choice.options) result.push_back(option.title);
    return result;
}

// Taken from the runtime request, so the tests select the very id that the request type names.
const std::string brightArcID(RuntimeBrightArcRequest::modelID);

// Installs the test pin's Nemotron model (catalogue entry, installed state) and selects it in the
// Session. The fixture's view model must have been given `nemotronTestPin()`.
CuratedModel selectPinnedNemotron(SessionViewModelFixture& f) {
    const CuratedModel model = pinnedNemotronModel();
    FakeLocalModels& library = *f.workspace.localModels;
    // Created only when absent, so models that a test added earlier stay listed.
    if (!library.catalogueValue) library.catalogueValue = CuratedModelCatalogue{};
    library.catalogueValue->models.push_back(model);
    // A catalogue entry alone does not make a model installed, so the installed set and the state
    // map are filled too. A state the map already holds for this id is overwritten.
    library.installed.insert(model.id);
    library.statesValue.insert_or_assign(model.id, LocalModelState::installed());
    // Starts from a copy, so the other fields of the Session are kept. The id and the revision are
    // set together, so that the selection names the pinned model exactly.
    KORVELSession changed = f.session;
    changed.selectedModelID = model.id;
    changed.selectedModelRevision = model.revision;
    f.update(changed);
    return model;
}

}  // namespace

TEST(ComposerConfiguration, ContextStrategyChoiceIsAWindowSetting) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        auto choice = f.view->contextStrategyChoice();
        EXPECT_EQ(titles(choice), (std::vector<std::string>{"No memory", "Full context", "Recent turns", "Summary plus recent"}));
        EXPECT_EQ(ids(choice), (std::vector<std::string>{"noMemory", "fullContext", "recentTurns", "summaryPlusRecent"}));
        EXPECT_EQ(choice.selectedID, "summaryPlusRecent");
        // The selection above is a fallback: the window has no entry for this Session yet, and
        // asking for the choice must not create one.
        EXPECT_FALSE(f.window->contextStrategiesBySession().contains(f.session.id));
        EXPECT_EQ(choice.accessibilityIdentifier, "context-strategy");
        EXPECT_EQ(choice.placeholder, "No context strategy");
        EXPECT_TRUE(choice.isEnabled);

        // An id that is not among the options is refused, and the refusal must leave no entry
        // behind in the window.
        EXPECT_FALSE(f.view->selectContextStrategy("everything"));
        EXPECT_FALSE(f.window->contextStrategiesBySession().contains(f.session.id));
        EXPECT_TRUE(f.view->selectContextStrategy("recentTurns"));
        EXPECT_EQ(f.window->contextStrategy(f.session.id), KORVELContextStrategy::recentTurns);
        EXPECT_EQ(f.view->contextStrategyChoice().selectedID, "recentTurns");
        EXPECT_FALSE(f.model().session(f.session.id)->isArchived);

        KORVELSession archived = f.session;
        archived.isArchived = true;
        f.update(archived);
        // The choice can still be read for an archived Session, but no longer changed.
        EXPECT_FALSE(f.view->contextStrategyChoice().isEnabled);
    });
}

TEST(ComposerConfiguration, ModelChoiceListsLocalModelsThenClients) {
    SessionViewModelFixture f;
    const ProviderConnection lab = connectionWith("Lab", {choice("gpt")});
    f.providers->stored = {lab};
    f.make();
    f.workspace.onMain([&] {
        const CuratedModel a = f.selectLocalModel("CM-a");
        (void)f.workspace.localModels->addInstalled("CM-b", "rev-b");
        // back() is CM-b, the model added last. With a display name of its own it appears as Bee
        // in the titles, while its id in the list stays CM-b.
        f.workspace.localModels->catalogueValue->models.back().displayName = "Bee";
        auto choice = f.view->modelChoice();
        // The id of a Client entry joins the connection and the model, so two models of one
        // connection would still have different ids.
        const std::string client = "provider:" + lab.id.uuidString() + "|gpt";
        EXPECT_EQ(ids(choice), (std::vector<std::string>{"CM-a", "CM-b", client}));
        EXPECT_EQ(titles(choice), (std::vector<std::string>{"Local \u00B7 CM-a", "Local \u00B7 Bee", "Lab \u00B7 gpt"}));
        EXPECT_EQ(choice.selectedID, "CM-a");
        EXPECT_EQ(choice.placeholder, "Choose a model");
        EXPECT_EQ(choice.accessibilityIdentifier, "composer-model-picker");
        EXPECT_EQ(choice.help, "Choose an installed Local model or a saved Client connection");
        EXPECT_TRUE(choice.isEnabled);

        // A Client entry only proposes its target.
        EXPECT_FALSE(f.view->selectModel(client));
        ASSERT_TRUE(f.view->state.pendingProviderTarget);
        EXPECT_EQ(f.view->state.pendingProviderTarget->connectionID, lab.id);
        // The proposal records the connection's version along with its id, so it refers to one
        // state of that configuration.
        EXPECT_EQ(f.view->state.pendingProviderTarget->configurationVersion, lab.version);
        EXPECT_FALSE(f.model().session(f.session.id)->providerTarget);
        EXPECT_EQ(f.view->modelChoice().selectedID, "CM-a");

        // False has two meanings in this test: above, a Client that is only proposed, and here, an
        // id that is not on offer.
        EXPECT_FALSE(f.view->selectModel("CM-unknown"));
        EXPECT_TRUE(f.view->selectModel("CM-b"));
        EXPECT_EQ(f.model().session(f.session.id)->selectedModelID, "CM-b");
        // The selection was written to the workspace model's Session. Passing that Session back
        // through update() brings the view in line with it before the choice is read again.
        f.update(*f.model().session(f.session.id));
        EXPECT_EQ(f.view->modelChoice().selectedID, "CM-b");

        // A Client Session names its target in the pickers' id form.
        KORVELSession bound = f.session;
        // Only the target is set on the copy, and that is enough to move the selection from the
        // Local model to the Client entry.
        bound.providerTarget = KORVELProviderTarget{lab.id, "gpt", lab.version};
        f.update(bound);
        EXPECT_EQ(f.view->modelChoice().selectedID, client);
        (void)a;

        KORVELSession archived = f.session;
        archived.isArchived = true;
        f.update(archived);
        EXPECT_FALSE(f.view->modelChoice().isEnabled);
    });
}

TEST(ComposerConfiguration, PrivateModeOffersOnlyLocalModels) {
    SessionViewModelFixture f;
    f.providers->stored = {connectionWith("Lab", {choice("gpt")})};
    f.make();
    f.workspace.onMain([&] {
        // Switched on after make(), so the choice has to be worked out on each call and not once
        // when the view model is built.
        f.workspace.privateMode->enabled = true;
        auto empty = f.view->modelChoice();
        // The Client is still stored, so the empty list shows that Private Mode leaves it out.
        EXPECT_TRUE(empty.options.empty());
        EXPECT_FALSE(empty.selectedID);
        EXPECT_EQ(empty.placeholder, "No Local model available");
        EXPECT_EQ(empty.help, "Private Mode: choose an installed Local model");

        const CuratedModel preferred = f.workspace.localModels->addInstalled("CM-p", "rev-p");
        f.workspace.localModels->preferred = preferred;
        auto offered = f.view->modelChoice();
        EXPECT_EQ(ids(offered), (std::vector<std::string>{"CM-p"}));
        // The test never selects a model in the Session. The selection comes from the offer
        // itself, in which CM-p is both the preferred model and the only entry.
        EXPECT_EQ(offered.selectedID, "CM-p");
    });
}

TEST(ComposerConfiguration, CapacityAndOptionsButtonsFollowTheDestination) {
    SessionViewModelFixture f;
    const ProviderConnection lab = connectionWith("Lab", {choice("gpt")});
    f.providers->stored = {lab};
    f.given.nemotronPin = nemotronTestPin();
    f.make();
    f.workspace.onMain([&] {
        // With neither a Local model nor a Client target there is nothing to describe and there
        // are no options to offer.
        EXPECT_FALSE(f.view->isModelCapacityInfoEnabled());
        EXPECT_FALSE(f.view->showsBrightArcOptions());
        EXPECT_FALSE(f.view->showsNemotronOptions());

        // Kept so that it can be put back at the end of the block; the next block then starts
        // without a Client target.
        const KORVELSession local = f.session;
        KORVELSession client = f.session;
        client.providerTarget = KORVELProviderTarget{lab.id, "gpt", lab.version};
        f.update(client);
        EXPECT_TRUE(f.view->isModelCapacityInfoEnabled());
        KORVELSession archived = client;
        archived.isArchived = true;
        f.update(archived);
        // Archiving does not take the capacity information away, whereas it does disable the model
        // options at the end of this test.
        EXPECT_TRUE(f.view->isModelCapacityInfoEnabled());
        f.update(local);
    });

    f.workspace.onMain([&] {
        const CuratedModel nemotron = selectPinnedNemotron(f);
        EXPECT_TRUE(f.view->showsNemotronOptions());
        EXPECT_FALSE(f.view->showsBrightArcOptions());
        EXPECT_TRUE(f.view->isModelCapacityInfoEnabled());
        // The exact test decides: a removal running on the model hides the button.
        f.workspace.localModels->operationModel = nemotron.id;
        EXPECT_FALSE(f.view->showsNemotronOptions());
        // Cleared before the next check, which would otherwise find the button hidden because of
        // the running operation and not for want of a pin.
        f.workspace.localModels->operationModel.reset();
        // Until the checkpoint is pinned the production view model offers nothing.
        const SessionWorkspaceViewModel production(f.model(), *f.window, f.session, f.workspace.defaults);
        EXPECT_FALSE(production.showsNemotronOptions());

        (void)f.selectLocalModel(brightArcID);
        EXPECT_TRUE(f.view->showsBrightArcOptions());
        EXPECT_FALSE(f.view->showsNemotronOptions());
        EXPECT_TRUE(f.view->areModelOptionsEnabled());
        // An entry for this Session stands for a running request. It disables the options but is
        // no reason to hide their button.
        f.model().generationRequestIDsBySession.set({{f.session.id, UUID::random()}});
        EXPECT_FALSE(f.view->areModelOptionsEnabled());
        // Emptied first, so that archiving alone accounts for the disabled options below.
        f.model().generationRequestIDsBySession.set({});
        KORVELSession archived = f.session;
        archived.isArchived = true;
        f.update(archived);
        EXPECT_FALSE(f.view->areModelOptionsEnabled());
    });
}

TEST(ComposerConfiguration, BrightArcSheetRefillsItsDraftAndStaysOpenWhenRefused) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        (void)f.selectLocalModel(brightArcID);
        // The bar is a child of this root and goes with it at the end of the block, while the view
        // model it was built over is still there.
        QWidget root;
        auto* layout = new QVBoxLayout(&root);
        auto* bar = new ComposerConfigurationBar(*f.view, &root);
        layout->addWidget(bar);
        QPushButton* button = bar->brightArcOptionsButton();
        EXPECT_EQ(button->objectName(), "bright-arc-options");
        // The root is never shown, so isVisible() would be false for each widget in it. isHidden()
        // tells whether the button itself was hidden.
        EXPECT_FALSE(button->isHidden());
        EXPECT_TRUE(button->isEnabled());

        button->click();
        EXPECT_TRUE(f.view->state.isBrightArcConfigurationPresented);
        // With no configuration in the Session the draft starts as an empty JSON object, not as an
        // empty string.
        EXPECT_EQ(f.view->state.brightArcConfigurationDraft, "{}");
        ASSERT_NE(bar->brightArcSheet(), nullptr);
        // An unsaved edit is dropped by the next opening.
        f.view->state.brightArcConfigurationDraft = "{\"temperature\":0.5}";
        bar->brightArcSheet()->cancelButton()->click();
        EXPECT_FALSE(f.view->state.isBrightArcConfigurationPresented);
        EXPECT_EQ(bar->brightArcSheet(), nullptr);

        KORVELSession configured = f.session;
        configured.brightArcConfigurationJSON = "{\"enable_thinking\":true}";
        f.update(configured);
        button->click();
        EXPECT_EQ(f.view->state.brightArcConfigurationDraft, "{\"enable_thinking\":true}");

        RuntimeBrightArcRequest request;
        request.configurationJSON = "{\"enable_thinking\":false}";
        // The request starts while the sheet is already open, so disabling the button is not
        // enough: saving has to refuse by itself. The sheet then stays, and with it the user's
        // draft.
        f.model().generationRequestIDsBySession.set({{f.session.id, UUID::random()}});
        EXPECT_FALSE(button->isEnabled());
        EXPECT_FALSE(f.view->saveBrightArcConfiguration(request));
        EXPECT_TRUE(f.view->state.isBrightArcConfigurationPresented);
        EXPECT_NE(bar->brightArcSheet(), nullptr);

        f.model().generationRequestIDsBySession.set({});
        // The same request is accepted once no generation is running, which shows that the refusal
        // came from that and not from its content.
        EXPECT_TRUE(f.view->saveBrightArcConfiguration(request));
        EXPECT_FALSE(f.view->state.isBrightArcConfigurationPresented);
        EXPECT_EQ(bar->brightArcSheet(), nullptr);
        EXPECT_EQ(f.model().session(f.session.id)->brightArcConfigurationJSON, "{\"enable_thinking\":false}");
    });
}

TEST(ComposerConfiguration, NemotronSheetOpensFromTheStripAndClosesOnDone) {
    SessionViewModelFixture f;
    f.given.nemotronPin = nemotronTestPin();
    f.make();
    f.workspace.onMain([&] {
        (void)selectPinnedNemotron(f);
        // Set before the sheet is built. It is the only reasoning preference this test has stored
        // by then, and the loop below expects only the switch at index 1 to be on.
        f.workspace.defaults->setBoolean(KORVELReasoningPreferenceKeys::separatesReasoning, true);
        QWidget root;
        auto* layout = new QVBoxLayout(&root);
        auto* bar = new ComposerConfigurationBar(*f.view, &root);
        layout->addWidget(bar);
        QPushButton* button = bar->nemotronOptionsButton();
        EXPECT_EQ(button->objectName(), "nemotron-options");
        EXPECT_FALSE(button->isHidden());
        EXPECT_TRUE(bar->brightArcOptionsButton()->isHidden());
        button->click();
        ASSERT_NE(bar->nemotronSheet(), nullptr);
        NemotronModelOptionsView& sheet = *bar->nemotronSheet();
        ASSERT_TRUE(sheet.showsControls());
        for (std::size_t index = 0; index < NemotronModelOptionsView::switchCount; ++index) {
            EXPECT_EQ(sheet.toggle(index)->isChecked(), index == 1) << index;
        }
        sheet.toggle(0)->click();
        // Checked before Done is pressed, so the switch has to write to the defaults on the click
        // itself. Done only closes the sheet.
        EXPECT_EQ(f.workspace.defaults->boolean(KORVELReasoningPreferenceKeys::nemotronThinkingEnabled), true);
        sheet.doneButton()->click();
        EXPECT_FALSE(f.view->state.isNemotronOptionsPresented);
        EXPECT_EQ(bar->nemotronSheet(), nullptr);

        // Not for a Client Session.
        KORVELSession client = f.session;
        // The connection id is random and matches nothing stored; having a target at all is enough
        // to hide the button.
        client.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", std::nullopt};
        f.update(client);
        EXPECT_TRUE(bar->nemotronOptionsButton()->isHidden());
    });
}

TEST(ComposerConfiguration, InputCapacityWarningFromNineTenthsOfTheWindow) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        (void)f.selectLocalModel("CM-window");
        InputCapacityWarning warning(*f.view);
        struct Case {
            std::int64_t tokens;
            bool warns;
        };
        // Nine tenths of 8,192 tokens are 7,372.8, so 7,373 is the first whole count that warns
        // and 7,372 the last that does not. The warning case comes first, so the same widget must
        // also hide itself again.
        for (const Case c : {Case{7373, true}, Case{7372, false}}) {
            SCOPED_TRACE(c.tokens);
            // Four letters count as one token in the estimate: 7,373 tokens need a draft of 29,492
            // letters. The assertions below confirm the count before the warning is judged, so a
            // change in the estimate shows up as such.
            f.view->setDraft(std::string(static_cast<std::size_t>(c.tokens) * 4, 'a'));
            ASSERT_TRUE(f.view->inputCapacityEstimate());
            ASSERT_EQ(f.view->inputCapacityEstimate()->estimatedInputTokens, c.tokens);
            const auto text = f.view->inputCapacityWarning();
            ASSERT_EQ(text.has_value(), c.warns);
            warning.refresh();
            EXPECT_EQ(warning.isHidden(), !c.warns);
            // Without a warning there is no text, and dereferencing the empty optional below would
            // be undefined.
            if (!c.warns) continue;
            EXPECT_EQ(*text, "May exceed input capacity of current model. CM-window has a context window of 8,192 tokens.");
            EXPECT_EQ(warning.textLabel()->text().toStdString(), *text);
            EXPECT_EQ(warning.objectName(), "input-capacity-warning");
            warning.resize(520, 40);
            saveGrab(warning, "input-capacity-warning");
        }
    });
}

TEST(ComposerConfiguration, StripInBothPresentations) {
    SessionViewModelFixture f;
    const ProviderConnection lab = connectionWith("Lab", {choice("gpt")});
    f.providers->stored = {lab};
    f.make();
    f.workspace.onMain([&] {
        (void)f.selectLocalModel(brightArcID);
        // back() is the model just selected. It is renamed before the bar is built, so the picker
        // is expected to show this name from its first fill.
        f.workspace.localModels->catalogueValue->models.back().displayName = "Qwen BrightArc 4B";
        QWidget root;
        auto* layout = new QVBoxLayout(&root);
        layout->setContentsMargins(12, 12, 12, 12);
        auto* bar = new ComposerConfigurationBar(*f.view, &root);
        layout->addWidget(bar);
        ASSERT_NE(bar->modelControls(), nullptr);
        EXPECT_EQ(bar->modelPicker()->objectName(), "composer-model-picker");
        EXPECT_EQ(bar->contextPicker()->objectName(), "context-strategy");
        EXPECT_EQ(bar->capacityButton()->objectName(), "model-capacity-info");
        EXPECT_EQ(bar->capacityButton()->accessibleName(), "Model capacity information");
        EXPECT_GE(bar->modelPicker()->minimumWidth(), 260);
        EXPECT_LE(bar->modelPicker()->maximumWidth(), 380);
        EXPECT_EQ(bar->modelPicker()->currentText().toStdString(), "Local \u00B7 Qwen BrightArc 4B");
        root.resize(980, 56);
        saveGrab(root, "composer-configuration-strip");

        // A refused Client choice leaves the pop-up on the Local model.
        const int clientIndex = bar->modelPicker()->findData(QString::fromStdString("provider:" + lab.id.uuidString() + "|gpt"));
        ASSERT_GE(clientIndex, 0);
        bar->modelPicker()->setCurrentIndex(clientIndex);
        // Changing the index in code does not emit the combo box's activated() signal, so the
        // handler for a user's choice is called directly.
        bar->modelPicker()->coordinator().selectionChanged(*bar->modelPicker());
        EXPECT_TRUE(f.view->state.pendingProviderTarget);
        EXPECT_EQ(bar->modelPicker()->currentText().toStdString(), "Local \u00B7 Qwen BrightArc 4B");

        // Another Session gets a control of its own.
        ComposerPopUpButton* first = bar->modelPicker();
        KORVELSession other = sampleSession("Other", Date{2000});
        f.model().sessions.set({f.session, other});
        f.view->setSession(other);
        EXPECT_NE(bar->modelPicker(), first);
        // The other Session has no model selected, so there is no capacity to show and no Bright
        // Arc button, although the first Session still uses that model.
        EXPECT_FALSE(bar->capacityButton()->isEnabled());
        EXPECT_TRUE(bar->brightArcOptionsButton()->isHidden());

        SessionWorkspaceViewModel::Given given;
        given.presentation = SessionWorkspaceViewModel::Presentation::companion;
        // Declared before companionRoot, so it outlives the bar that is built over it.
        SessionWorkspaceViewModel companionView(f.model(), *f.window, f.session, f.workspace.defaults, given);
        QWidget companionRoot;
        auto* companionLayout = new QVBoxLayout(&companionRoot);
        auto* companionBar = new ComposerConfigurationBar(companionView, &companionRoot);
        companionLayout->addWidget(companionBar);
        // The companion presentation leaves the model controls out altogether. The accessors then
        // return null instead of a hidden widget, so code that uses them has to check.
        EXPECT_EQ(companionBar->modelControls(), nullptr);
        EXPECT_EQ(companionBar->modelPicker(), nullptr);
        EXPECT_EQ(companionBar->contextPicker()->objectName(), "context-strategy");
        companionRoot.resize(420, 52);
        saveGrab(companionRoot, "composer-configuration-strip-companion");
    });
}

TEST(ComposerConfiguration, CapacityPopoverOpensFromTheButtonAndClearsItsFlag) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        (void)f.selectLocalModel("CM-window");
        QWidget root;
        auto* layout = new QVBoxLayout(&root);
        auto* bar = new ComposerConfigurationBar(*f.view, &root);
        layout->addWidget(bar);
        // Shown here, unlike in the sheet tests, because this test asks whether the popover is
        // really visible.
        root.show();
        EXPECT_TRUE(bar->capacityButton()->isEnabled());
        bar->capacityButton()->click();
        EXPECT_TRUE(f.view->state.isModelCapacityInfoPresented);
        ASSERT_NE(bar->capacityPopover(), nullptr);
        EXPECT_TRUE(bar->capacityPopover()->isVisible());
        EXPECT_EQ(bar->capacityPopover()->objectName(), "model-capacity-info-popover");
        EXPECT_EQ(bar->capacityPopover()->width(), 440);
        EXPECT_EQ(bar->capacityPopover()->info().title, "CM-window");
        // A dismissal from outside (a click elsewhere, Escape) clears the flag.
        bar->capacityPopover()->hide();
        EXPECT_FALSE(f.view->state.isModelCapacityInfoPresented);
        // Opening again also tests the cleared flag: the button closes an open popover, as the
        // last click shows, so a flag left set could turn this click into a closing one.
        bar->capacityButton()->click();
        EXPECT_TRUE(bar->capacityPopover()->isVisible());
        QTest::keyClick(bar->capacityPopover(), Qt::Key_Escape);
        EXPECT_FALSE(bar->capacityPopover()->isVisible());
        EXPECT_FALSE(f.view->state.isModelCapacityInfoPresented);
        bar->capacityButton()->click();
        EXPECT_TRUE(bar->capacityPopover()->isVisible());
        // The popover follows the Session while it stays open.
        KORVELSession client = f.session;
        client.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", std::nullopt};
        f.update(client);
        // The target names a connection that is not stored. The popover must then report no model
        // instead of falling back to CM-window, which it showed before.
        EXPECT_EQ(bar->capacityPopover()->info().kind, SessionWorkspaceViewModel::ModelCapacityInfo::Kind::noModel);
        // click() does nothing on a disabled button, so closing this way also needs the button to
        // stay enabled for a Client target without a stored connection.
        bar->capacityButton()->click();
        EXPECT_FALSE(bar->capacityPopover()->isVisible());
        EXPECT_FALSE(f.view->state.isModelCapacityInfoPresented);
    });
}
