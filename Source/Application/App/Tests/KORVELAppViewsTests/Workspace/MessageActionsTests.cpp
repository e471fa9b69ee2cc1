/*
 * Checks what can be done with a message: the entries offered for a turn, the text each copy puts
 * on the clipboard, the button row, the short-lived copy feedback and the way to the inspector.
 * The tests build a session from a few turns, ask the view model for the presentation of a turn
 * and hand both back to it or to a widget. Work on the view model runs inside `onMain`, while time
 * is moved from outside with `advance`. A scripted reader records the calls it gets, and its
 * active source is set by the test.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <chrono>

#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/MessageControlRow.h"
#include "Views/Workspace/ReaderPauseResumeButton.h"
#include "Views/Workspace/SessionMessageCard.h"
#include "Views/Workspace/TranscriptTextBlock.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Workspace/TranscriptTestSupport.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
using Kind = MessageActionItem::Kind;

namespace {

// Finds the first entry of a kind, or null when the menu does not offer it. The pointer leads into
// the given vector, so with a temporary list it may be used only within the same expression.
const MessageActionItem* itemOf(const std::vector<MessageActionItem>& items, Kind kind) {
    for (const MessageActionItem& item : items) {
        if (item.kind == kind) return &item;
    }
    return nullptr;
}

std::vector<std::string> menuTitles(QMenu& menu) {
    std::vector<std::string> titles;
    for (QAction* action : menu.actions()) {
        // A separator becomes "-" so that the grouping can be compared too; entries that are not
        // visible are left out.
        if (action->isSeparator()) titles.emplace_back("-");
        else if (action->isVisible()) titles.push_back(action->text().toStdString());
    }
    return titles;
}

// A fixture whose view model reads the scripted reader and writes to the real clipboard.
struct ActionsFixture {
    // Declared before `base`, and so destroyed after it, because the view model in `base` holds
    // the actions of this reader.
    ScriptedMessageReader reader;
    SessionViewModelFixture base;
    KORVELTurn user = userTurn("What is 2 + 2?");
    KORVELTurn reply = replyTo(user, "4");

    // Builds the session with the given turns, or with the question and its reply when none are
    // given. The turns go into the session before the model is made from it.
    void make(std::vector<KORVELTurn> turns = {}) {
        base.session.turns = turns.empty() ? std::vector<KORVELTurn>{user, reply} : std::move(turns);
        base.make();
        base.workspace.onMain([&] {
            enableReader(base.model());
            SessionWorkspaceViewModel::Given given;
            given.reader = reader.actions();
            // Takes the place of the view model that `base.make()` set up, which did not know the
            // scripted reader.
            base.view = std::make_unique<SessionWorkspaceViewModel>(base.model(), *base.window, base.session, base.workspace.defaults,
                                                                    std::move(given));
        });
    }
    SessionWorkspaceViewModel& view() { return *base.view; }
    template <class F>
    void onMain(F work) {
        base.workspace.onMain(std::move(work));
    }
};

}  // namespace

TEST(MessageActions, CopyFormatsReadBackFromTheClipboard) {
    ActionsFixture fixture;
    fixture.make();
    fixture.onMain([&] {
        SessionWorkspaceViewModel& view = fixture.view();
        const SessionMessagePresentation userPresentation = view.messagePresentation(fixture.user);
        view.performMessageAction(Kind::copyWithMetadata, fixture.user, userPresentation);
        // A request shows when it was sent, from `createdAt`. A reply, below, shows when it was
        // completed, from `completedAt`, and adds its state and duration.
        EXPECT_EQ(clipboardText(), "You\nModel: model-a\nSent: " + localizedMessageTimestamp(fixture.user.createdAt) + "\n\nWhat is 2 + 2?");

        const SessionMessagePresentation replyPresentation = view.messagePresentation(fixture.reply);
        view.performMessageAction(Kind::copyWithMetadata, fixture.reply, replyPresentation);
        EXPECT_EQ(clipboardText(), "KORVEL\nModel: model-a\nCompleted: " + localizedMessageTimestamp(*fixture.reply.completedAt) +
                                       "\nState: Completed\nDuration: 2.5 sec\n\n4");

        // Asked on the reply, the action has to find the request that belongs to it and put that
        // first.
        view.performMessageAction(Kind::copyRequestAndResponse, fixture.reply, replyPresentation);
        EXPECT_EQ(clipboardText(), "You\nWhat is 2 + 2?\n\nKORVEL\n4");
        view.performMessageAction(Kind::copyMessage, fixture.reply, replyPresentation);
        EXPECT_EQ(clipboardText(), "4");
        // An id that is in no turn gives an empty text instead of half a pair.
        EXPECT_EQ(view.requestAndResponseText(UUID::random()), "");
    });
}

TEST(MessageActions, DisabledEntriesFollowTheTurn) {
    ActionsFixture fixture;
    KORVELTurn lone = userTurn("still waiting");
    KORVELTurn blank = replyTo(fixture.user, "  \n\t ");
    // The request turns made inline here and below are not put into the session; only the replies
    // are.
    KORVELTurn cancelled = replyTo(userTurn("again"), "partial", KORVELTurnState::cancelled);
    KORVELTurn failed = replyTo(userTurn("once more"), "", KORVELTurnState::failed);
    KORVELTurn reasoned = replyTo(userTurn("think"), "answer");
    KORVELReasoningPresentationSnapshot on;
    on.enabled = true;
    reasoned.reasoningPresentation = on;
    // A copy that differs in its id and in the recorded flag. The snapshot itself is still
    // present, so the test shows that the flag decides and not the mere presence of a snapshot.
    // The new id keeps the two turns apart in one session.
    KORVELTurn reasoningOff = reasoned;
    reasoningOff.id = UUID::random();
    reasoningOff.reasoningPresentation->enabled = false;
    fixture.make({fixture.user, blank, lone, cancelled, failed, reasoned, reasoningOff});
    fixture.onMain([&] {
        SessionWorkspaceViewModel& view = fixture.view();
        // Builds the list anew at each call, so every check sees the turn as it is now.
        auto items = [&](const KORVELTurn& turn) { return view.messageActions(turn, view.messagePresentation(turn)); };

        // This question has no reply, so there is no pair to copy; the question in the next line
        // has one.
        EXPECT_FALSE(itemOf(items(lone), Kind::copyRequestAndResponse)->enabled);
        EXPECT_TRUE(itemOf(items(fixture.user), Kind::copyRequestAndResponse)->enabled);

        // White space only: nothing to read, but the message can be copied as it is.
        EXPECT_FALSE(itemOf(items(blank), Kind::readAloud)->enabled);
        EXPECT_TRUE(itemOf(items(blank), Kind::copyMessage)->enabled);
        EXPECT_FALSE(view.messageControls(blank, view.messagePresentation(blank)).readAloud.enabled);
        EXPECT_TRUE(view.messageControls(blank, view.messagePresentation(blank)).copy.enabled);
        view.performMessageAction(Kind::copyMessage, blank, view.messagePresentation(blank));
        // The white space arrives unchanged, so the copy does not trim.
        EXPECT_EQ(clipboardText(), "  \n\t ");
        // The failed reply has an empty text, which leaves nothing to copy.
        EXPECT_FALSE(itemOf(items(failed), Kind::copyMessage)->enabled);

        // "Retry Response" only on a stopped or failed reply.
        EXPECT_EQ(itemOf(items(fixture.user), Kind::retryResponse), nullptr);
        EXPECT_EQ(itemOf(items(blank), Kind::retryResponse), nullptr);
        EXPECT_NE(itemOf(items(cancelled), Kind::retryResponse), nullptr);
        EXPECT_NE(itemOf(items(failed), Kind::retryResponse), nullptr);
        // The entry is present for a cancelled reply in any case; whether it can be used is the
        // model's decision, so the expected value is asked of the model.
        EXPECT_EQ(itemOf(items(cancelled), Kind::retryResponse)->enabled, fixture.base.model().canRetry(cancelled, fixture.base.session));

        // The complete output only for turns recorded with reasoning presentation on.
        EXPECT_NE(itemOf(items(reasoned), Kind::copyCompleteModelOutput), nullptr);
        EXPECT_EQ(itemOf(items(reasoningOff), Kind::copyCompleteModelOutput), nullptr);
        EXPECT_EQ(itemOf(items(fixture.user), Kind::copyCompleteModelOutput), nullptr);

        // The button's menu and the context menu come from one builder.
        SessionMessageCard card(view);
        // The card fills its menu for the turn it is bound to, so this comes first.
        card.bind(cancelled);
        QMenu context;
        card.fillContextMenu(context);
        QMenu button;
        fillMessageActionsMenu(button, view, cancelled, view.messagePresentation(cancelled));
        // No pause entry and no complete output appear, since nothing is being read and this turn
        // has no reasoning snapshot switched on. Order and separators count as well.
        const std::vector<std::string> expected{"Copy Message", "Copy with Metadata", "Copy Request and Response", "-", "Read Aloud",
                                                "Inspect Details", "-", "Retry Response"};
        EXPECT_EQ(menuTitles(context), expected);
        EXPECT_EQ(menuTitles(button), expected);
    });
}

TEST(MessageActions, ControlRowTextsFollowTheReaderAndTheCopyFeedback) {
    ActionsFixture fixture;
    fixture.make();
    fixture.onMain([&] {
        // With the character oska in the session, the accessible names below speak of NYLA.
        KORVELSession oska = fixture.base.session;
        oska.companionCharacter = KORVELCompanionCharacter::oska;
        fixture.base.update(oska);
        SessionWorkspaceViewModel& view = fixture.view();
        const std::string id = messageSourceID(fixture.reply.id);
        MessageControlRow row(view);
        // The row takes its texts and symbols from `update`, so the test calls it again after each
        // change it wants to see.
        row.update(fixture.reply, view.messagePresentation(fixture.reply));
        EXPECT_EQ(row.readAloudButton()->objectName().toStdString(), "reader-turn-" + id);
        EXPECT_EQ(row.readAloudButton()->toolTip(), "Read this message aloud");
        EXPECT_EQ(row.readAloudButton()->accessibleName(), "Read NYLA message aloud");
        EXPECT_EQ(SymbolIcon::symbolOf(*row.readAloudButton()), "speaker.wave.2");
        EXPECT_EQ(row.copyButton()->objectName().toStdString(), "copy-turn-" + id);
        EXPECT_EQ(row.copyButton()->toolTip(), "Copy response");
        EXPECT_EQ(row.actionsButton()->objectName().toStdString(), "message-actions-" + id);
        EXPECT_EQ(row.actionsButton()->accessibleName(), "More message actions");
        EXPECT_EQ(row.pauseResumeButton()->objectName().toStdString(), "reader-pause-resume-turn-" + id);
        // The pause button exists from the start and stays hidden until this message is the one
        // being read.
        EXPECT_TRUE(row.pauseResumeButton()->isHidden());

        row.readAloudButton()->click();
        ASSERT_EQ(fixture.reader.toggles.size(), 1u);
        // The reader gets the source id made from the turn and the text of the message. The ids of
        // the buttons use the same source id.
        EXPECT_EQ(fixture.reader.toggles[0], (ScriptedMessageReader::Toggle{id, "4", false}));

        // The test itself declares the message active, and the next `update` turns the button from
        // reading to stopping.
        fixture.reader.activeSource = id;
        row.update(fixture.reply, view.messagePresentation(fixture.reply));
        EXPECT_EQ(row.readAloudButton()->toolTip(), "Stop reading this message");
        EXPECT_EQ(row.readAloudButton()->accessibleName(), "Stop reading NYLA message");
        EXPECT_EQ(SymbolIcon::symbolOf(*row.readAloudButton()), "stop.fill");
        EXPECT_FALSE(row.pauseResumeButton()->isHidden());
        EXPECT_EQ(row.pauseResumeButton()->accessibleName(), "Pause reading NYLA message");
        // Kept in a variable because the pointers from `itemOf` lead into it over several lines.
        auto items = view.messageActions(fixture.reply, view.messagePresentation(fixture.reply));
        EXPECT_EQ(itemOf(items, Kind::readAloud)->title, "Stop Reading");
        // The menu has its own identifier for pause and resume, with "menu" where the button in
        // the row has "turn", so both can be on screen and still be told apart.
        EXPECT_EQ(itemOf(items, Kind::pauseResume)->pauseResume->identifier, "reader-pause-resume-menu-" + id);
        row.pauseResumeButton()->click();
        EXPECT_EQ(fixture.reader.pauses, std::vector<std::string>{id});

        // A second row on the same view model shows the wording for the user's own message.
        MessageControlRow userRow(view);
        userRow.update(fixture.user, view.messagePresentation(fixture.user));
        EXPECT_EQ(userRow.copyButton()->toolTip(), "Copy message");
        EXPECT_EQ(userRow.readAloudButton()->accessibleName(), "Read your message aloud");
        userRow.copyButton()->click();
        // The click has put the copied turn into the view state; this brings it to the button.
        userRow.update(fixture.user, view.messagePresentation(fixture.user));
        EXPECT_EQ(userRow.copyButton()->toolTip(), "Copied");
        EXPECT_EQ(SymbolIcon::symbolOf(*userRow.copyButton()), "checkmark");
        EXPECT_EQ(clipboardText(), "What is 2 + 2?");
    });
}

TEST(MessageActions, CopiedFeedbackEndsOnePointFourSecondsAfterTheFirstCopyAndStaysInItsWindow) {
    ActionsFixture fixture;
    fixture.make();
    // The window is declared before the view model that is built on it, so it is also the later
    // one to go.
    std::unique_ptr<WorkspaceWindowState> otherWindow;
    std::unique_ptr<SessionWorkspaceViewModel> second;
    fixture.onMain([&] {
        // The same Session in a second window.
        otherWindow = std::make_unique<WorkspaceWindowState>(fixture.base.workspace.executor, UUID::random(), fixture.base.session.id, false);
        second = std::make_unique<SessionWorkspaceViewModel>(fixture.base.model(), *otherWindow, fixture.base.session,
                                                             fixture.base.workspace.defaults);
        fixture.view().copyMessage("4", fixture.reply.id);
        EXPECT_EQ(fixture.view().state.copiedTurnID, fixture.reply.id);
        // The copy was made through the first view model, so the other window keeps its normal
        // help text although it shows the same turn.
        EXPECT_EQ(second->messageControls(fixture.reply, second->messagePresentation(fixture.reply)).copy.help, "Copy response");
    });
    fixture.base.workspace.executor.advance(700ms);
    // A second copy of the same turn at 700 ms must not start the time again. If it did, the
    // feedback would last until 2100 ms.
    fixture.onMain([&] { fixture.view().copyMessage("4", fixture.reply.id); });
    // Now 700 + 699 = 1399 ms after the first copy, one millisecond before the end.
    fixture.base.workspace.executor.advance(699ms);
    fixture.onMain([&] { EXPECT_EQ(fixture.view().state.copiedTurnID, fixture.reply.id); });
    // Now 1401 ms after the first copy, so the feedback is gone.
    fixture.base.workspace.executor.advance(2ms);
    fixture.onMain([&] { EXPECT_FALSE(fixture.view().state.copiedTurnID.has_value()); });

    // A later copy of another turn moves the feedback; the first timer leaves it alone.
    fixture.onMain([&] { fixture.view().copyMessage("4", fixture.reply.id); });
    fixture.base.workspace.executor.advance(1000ms);
    fixture.onMain([&] { fixture.view().copyMessage("What is 2 + 2?", fixture.user.id); });
    // 1500 ms after the copy of the reply, so its timer has run out at 1400 ms, while the copy of
    // the question is only 500 ms old.
    fixture.base.workspace.executor.advance(500ms);
    fixture.onMain([&] {
        EXPECT_EQ(fixture.view().state.copiedTurnID, fixture.user.id);
        // An empty text copies nothing and shows nothing.
        fixture.view().copyMessage("", fixture.reply.id);
        EXPECT_EQ(fixture.view().state.copiedTurnID, fixture.user.id);
        // Both are taken down on the main executor, and the view model goes before the window it
        // refers to.
        second.reset();
        otherWindow.reset();
    });
}

TEST(MessageActions, GreetingCopyShowsFeedbackOnlyWhenTheClipboardHoldsTheText) {
    SessionViewModelFixture base;
    bool writes = true;
    base.make();
    base.workspace.onMain([&] {
        SessionWorkspaceViewModel::Given given;
        // Stands in for the clipboard and reports whatever `writes` holds at that moment, so
        // success and failure can be switched between calls.
        given.writePasteboard = [&](const std::string&) { return writes; };
        SessionWorkspaceViewModel view(base.model(), *base.window, base.session, base.workspace.defaults, std::move(given));
        writes = false;
        view.copyCompanionGreeting("Hello!", "greeting-1");
        // The write reported failure, so the greeting must not claim to be copied.
        EXPECT_FALSE(view.state.copiedGreetingSourceID.has_value());
        writes = true;
        view.copyCompanionGreeting("Hello!", "greeting-1");
        EXPECT_EQ(view.state.copiedGreetingSourceID, "greeting-1");
        // A failed message copy still shows its feedback: the result of that write is not looked at.
        writes = false;
        // The random id belongs to no turn, and the feedback is set nevertheless: it is not
        // checked against the session.
        view.copyMessage("text", UUID::random());
        EXPECT_TRUE(view.state.copiedTurnID.has_value());
    });
}

// Takes both ways to the same turn one after the other, from the same starting state, and compares
// what each leaves behind.
TEST(MessageActions, TapAndInspectDetailsSelectTheSameAndOnlyInspectShowsTheInspector) {
    ActionsFixture fixture;
    fixture.make();
    std::vector<bool> willChange;
    fixture.onMain([&] {
        SessionWorkspaceViewModel::Given given;
        // Records each announced change, so the test sees the value and also how often it was
        // announced.
        given.inspectorVisibilityWillChange = [&](bool visible) { willChange.push_back(visible); };
        SessionWorkspaceViewModel view(fixture.base.model(), *fixture.base.window, fixture.base.session, fixture.base.workspace.defaults,
                                       std::move(given));
        WorkspaceWindowState& window = *fixture.base.window;
        SessionMessageCard card(view);
        card.bind(fixture.reply);
        // The card gets a real size first, so that the click lands on text that has been laid out.
        card.resize(600, card.heightForWidth(600));
        QTest::mouseClick(card.messageText(), Qt::LeftButton);
        EXPECT_EQ(window.inspectorTurnID(fixture.base.session.id), fixture.reply.id);
        EXPECT_FALSE(window.isInspectorVisible());
        // A copy, as the live state is reset below before the second way is tried.
        const auto tapped = view.state;
        EXPECT_FALSE(tapped.isSessionInspectorExpanded);
        EXPECT_TRUE(tapped.isRequestInspectorExpanded && tapped.isContextInspectorExpanded && tapped.isPerformanceInspectorExpanded &&
                    tapped.isGenerationLifecycleInspectorExpanded);
        // The card takes up the selection made in the window when it is refreshed.
        card.refresh();
        EXPECT_TRUE(card.isSelected());

        // Clears the selection and the expanded sections, so that the checks below cannot pass on
        // what the click left behind.
        window.selectInspectorTurn(std::nullopt, fixture.base.session.id);
        view.state = SessionWorkspaceViewModel::ViewState{};
        view.performMessageAction(Kind::inspectDetails, fixture.reply, view.messagePresentation(fixture.reply));
        EXPECT_EQ(window.inspectorTurnID(fixture.base.session.id), fixture.reply.id);
        EXPECT_EQ(view.state.isSessionInspectorExpanded, tapped.isSessionInspectorExpanded);
        EXPECT_EQ(view.state.isContextInspectorExpanded, tapped.isContextInspectorExpanded);
        EXPECT_EQ(view.state.isGenerationLifecycleInspectorExpanded, tapped.isGenerationLifecycleInspectorExpanded);
        EXPECT_TRUE(window.isInspectorVisible());
        // One announcement in all: the click before it made none.
        EXPECT_EQ(willChange, std::vector<bool>{true});
        // Already visible: no second call.
        view.setInspectorVisible(true);
        EXPECT_EQ(willChange, std::vector<bool>{true});
    });
}

// In the companion presentation a wish to show the inspector is turned into opening the session
// elsewhere; the window's own inspector stays hidden.
TEST(MessageActions, CompanionPresentationOpensTheSessionInsteadOfShowingAnInspector) {
    SessionViewModelFixture base;
    base.make();
    std::vector<UUID> opened;
    base.workspace.onMain([&] {
        SessionWorkspaceViewModel::Given given;
        given.presentation = SessionWorkspaceViewModel::Presentation::companion;
        given.openDetachedSession = [&](const UUID& id) { opened.push_back(id); };
        SessionWorkspaceViewModel view(base.model(), *base.window, base.session, base.workspace.defaults, std::move(given));
        // Hiding asks for nothing, so no session is opened.
        view.setInspectorVisible(false);
        EXPECT_TRUE(opened.empty());
        view.setInspectorVisible(true);
        EXPECT_EQ(opened, std::vector<UUID>{base.session.id});
        EXPECT_FALSE(base.window->isInspectorVisible());
    });
}
