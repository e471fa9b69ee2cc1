/*
 * Builds the companion's surface as real widgets over a recorded companion and checks its speech
 * bubble and input bar by what they show, how they name themselves and what a click or key sets
 * off. Each test makes the fixture first and then, on the main thread, begins a presentation
 * before it opens a SurfaceWindow, so the surface always starts from a presentation under way.
 * Changes reach the widgets through a Session update, a change notice from the companion or the
 * reader, or simulated input, and pump() lets them settle before the next expectations. An update
 * may replace widgets, so they are fetched again through the window's accessors instead of being
 * kept.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Companion/CompanionHoverLabel.h"
#include "Support/NemotronTestPin.h"
#include "Views/LocalModels/NemotronModelOptionsView.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/AttachmentAwareTextEditor.h"
#include "Views/Workspace/CompanionSurface.h"
#include "Views/Workspace/ReaderPauseResumeButton.h"
#include "Views/Workspace/ReasoningOutputDisclosure.h"
#include "Views/Workspace/SendControlButton.h"
#include "Views/Workspace/SessionSendGate.h"
#include "Views/Workspace/SessionMessageEditor.h"
#include "Workspace/CompanionSurfaceSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Runs the event loop a fixed number of times, so that work queued by one pass, such as a layout
// after a change of text, finds a later pass to run in. It does not wait, so a timer with time
// still to run is not covered.
void pump() {
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
}

// The companion surface of the fixture's Session in a themed root of the companion's size.
struct SurfaceWindow {
    // Members are destroyed in reverse order, so the root goes first, while the coordinator it was
    // given and the folder behind the defaults file still exist. The folder must also stand before
    // the coordinator, whose initialiser builds its path from it.
    TemporaryFolder folder;
    KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
    CompanionSurface* surface = nullptr;
    std::unique_ptr<KORVELThemedRoot> root;

    // f.view() dereferences the view model, so make() must have run before a window is built. The
    // tests keep the window inside the onMain block, which ends it before the fixture.
    explicit SurfaceWindow(CompanionSurfaceFixture& f) {
        surface = new CompanionSurface(f.view());
        root = std::make_unique<KORVELThemedRoot>(appearance, true, surface);
        root->resize(440, 560);
        root->show();
        pump();
    }
    // Asks the surface on each call, so the result is the bubble of that moment. A reference kept
    // by a caller dangles once the surface replaces its bubble, as a new presentation does.
    CompanionSpeechBubble& bubble() const { return *surface->bubble(); }
    CompanionInputBar& bar() const { return *surface->inputBar(); }
};

// Works on its own copy, so the caller's Session stays as it was until the result goes to
// update(). The given turns replace the whole list, which is why each call passes the earlier
// turns again.
KORVELSession withTurns(KORVELSession session, std::vector<KORVELTurn> turns) {
    session.turns = std::move(turns);
    return session;
}

}  // namespace

TEST(CompanionSurfaceView, GreetingBubbleHidesThroughItsControlOnly) {
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        f.present();
        // Stored before the window is built, so the greeting is expected to carry the name from
        // its first layout.
        f.model().personalisationPreferences().setStoredName("Ana");
        SurfaceWindow w(f);
        CompanionSpeechBubble& bubble = w.bubble();
        EXPECT_TRUE(bubble.isVisible());
        EXPECT_EQ(bubble.feedback()->greeting()->text().toStdString(),
                  "Hello, Ana. I\u2019m NYLA, your personal AI Assistant. I\u2019m here to help. What would you like to do?");
        EXPECT_TRUE(bubble.feedback()->greeting()->isVisible());
        EXPECT_EQ(bubble.copyButton()->toolTip().toStdString(), "Copy NYLA\u2019s greeting");
        EXPECT_EQ(bubble.copyButton()->accessibleName(), bubble.copyButton()->toolTip());
        // The scroll area is as high as the content within its bounds.
        const int height = bubble.scrollArea()->height();
        EXPECT_GE(height, 52);
        EXPECT_LE(height, 280);
        // The cast drops a fraction, so a view model height of 100.6 would expect a widget 100
        // pixels high.
        EXPECT_EQ(height, static_cast<int>(f.view().companionBubbleScrollHeight()));
        saveGrab(*w.root, "companion-greeting");
        EXPECT_EQ(bubble.hideButton()->accessibleName().toStdString(), "Hide Reply");
        EXPECT_EQ(bubble.hideButton()->toolTip().toStdString(), "Hide this speech bubble; keep the input and any response running");
        bubble.hideButton()->click();
        // The fixture's hide action only counts its calls. This shows that one click sends one
        // request; the hiding itself is tested below by changing the companion's expanded state.
        EXPECT_EQ(f.hideCalls, 1);
        EXPECT_TRUE(w.bar().isVisible());
        // The window's expanded state decides whether the bubble shows.
        f.companion->setExpanded(false);
        pump();
        EXPECT_FALSE(w.bubble().isVisible());
    });
}

TEST(CompanionSurfaceView, StreamingReplyWithControlsAndANewPresentationFoldsTheReasoning) {
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        enableReader(f.model());
        f.present();
        SurfaceWindow w(f);
        const KORVELTurn user = userTurn("What should I pack for the coast?", Date{300});
        KORVELTurn reply = replyTo(user, "Pack a light rain jacket, a warm layer for the evenings and shoes that can get wet.",
                                   KORVELTurnState::streaming);
        KORVELReasoningPresentationSnapshot reasoningOn;
        reasoningOn.enabled = true;
        reply.reasoningPresentation = reasoningOn;
        // The answer is held twice, as the turn's text and as the last segment. Later changes rely
        // on that order when they reach the answer through back().
        reply.reasoningSegments = std::vector<KORVELReasoningSegment>{
            {KORVELReasoningSegmentKind::reasoning, "The coast is windy and it often rains in the afternoon."},
            {KORVELReasoningSegmentKind::answer, reply.text}};
        f.base.update(withTurns(f.base.session, {user, reply}));
        // Naming this reply as the source being read turns its speak control into a stop control
        // and brings up the pause control. These are plain fields of the scripted reader, so the
        // view learns of them only through notifyChanged().
        f.reader.activeSource = messageSourceID(reply.id);
        f.reader.label = "Reading as response arrives";
        f.reader.changes.notifyChanged();
        pump();
        CompanionSpeechBubble& bubble = w.bubble();
        EXPECT_TRUE(bubble.feedback()->answer()->text().startsWith(QStringLiteral("Pack a light")));
        EXPECT_EQ(bubble.speakButton()->toolTip().toStdString(), "Stop speaking NYLA\u2019s reply");
        EXPECT_TRUE(bubble.pauseResumeButton()->isVisible());
        EXPECT_EQ(bubble.pauseResumeButton()->toolTip().toStdString(), "Pause reading NYLA\u2019s reply");
        // A fatal assertion leaves only this lambda, which is enough because nothing follows the
        // lambda in the test. It has to come before the dereferences below.
        ASSERT_NE(bubble.feedback()->reasoning(), nullptr);
        EXPECT_FALSE(bubble.feedback()->reasoning()->isExpanded());
        bubble.feedback()->reasoning()->headerButton()->click();
        EXPECT_TRUE(bubble.feedback()->reasoning()->isExpanded());
        // More answer text keeps the opened block open.
        reply.text += " Bring sunscreen too.";
        // Keeps the answer segment in step with the text; with only one of them changed, the turn
        // would hold two different answers.
        reply.reasoningSegments->back().text = reply.text;
        f.base.update(withTurns(f.base.session, {user, reply}));
        pump();
        EXPECT_TRUE(w.bubble().feedback()->reasoning()->isExpanded());
        saveGrab(*w.root, "companion-reply");

        // A new presentation hides this reply: shown again it starts folded, the height kept.
        const double kept = f.view().state.companionBubbleHeight;
        EXPECT_NE(kept, 72);
        // A QPointer becomes null when its object is destroyed, so the check below proves that the
        // old bubble is gone and not merely hidden. Comparing plain addresses could mislead, since
        // a new widget may get the old one's address.
        const QPointer<CompanionSpeechBubble> before = &w.bubble();
        f.present();
        pump();
        EXPECT_TRUE(before.isNull());
        EXPECT_EQ(w.bubble().feedback()->reasoning(), nullptr);
        // The reply of the earlier presentation is hidden; the next one shows again.
        KORVELTurn next = replyTo(user, "And a hat.");
        next.reasoningPresentation = reasoningOn;
        next.reasoningSegments = std::vector<KORVELReasoningSegment>{{KORVELReasoningSegmentKind::reasoning, "Sun."},
                                                                     {KORVELReasoningSegmentKind::answer, next.text}};
        // The earlier reply stays in the list, so the bubble has to pick the new one while the old
        // one remains hidden.
        f.base.update(withTurns(f.base.session, {user, reply, next}));
        pump();
        ASSERT_NE(w.bubble().feedback()->reasoning(), nullptr);
        EXPECT_FALSE(w.bubble().feedback()->reasoning()->isExpanded());

        // A long answer scrolls inside the tallest area, and the area follows it to its end.
        std::string longer;
        // Forty lines in an area of 280 pixels would leave 7 pixels each, less than a line of text
        // needs, so the area must reach its cap and scroll.
        for (int line = 0; line < 40; ++line) longer += "Line " + std::to_string(line) + " of a long packing list.\n";
        next.text = longer;
        next.reasoningSegments->back().text = longer;
        f.base.update(withTurns(f.base.session, {user, reply, next}));
        pump();
        QScrollArea& scroll = *w.bubble().scrollArea();
        EXPECT_EQ(scroll.height(), 280);
        // Without this the next check could pass with nothing to scroll, value and maximum both
        // being 0.
        ASSERT_GT(scroll.verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(scroll.verticalScrollBar()->value(), scroll.verticalScrollBar()->maximum());
    });
}

// Walks one input bar through its states in order: empty, typed text, files with an issue, options
// opened by mouse and by keyboard, and a running capture. Later steps build on the earlier ones,
// so the draft and the files are still there at the end.
TEST(CompanionSurfaceView, InputBarPlaceholderSendControlStatusStripAndOptions) {
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        f.present();
        SurfaceWindow w(f);
        CompanionInputBar& bar = w.bar();
        EXPECT_EQ(bar.placeholder()->text().toStdString(), "Message NYLA\u2026");
        EXPECT_TRUE(bar.placeholder()->isVisible());
        EXPECT_FALSE(bar.sendControl()->isVisible());
        EXPECT_EQ(bar.optionsButton()->accessibleName().toStdString(), "Model and message options");
        // Typing a character shows the send control and hides the placeholder.
        bar.editor()->editor()->setFocus();
        QTest::keyClicks(bar.editor()->editor(), "Hi");
        pump();
        // The keys went to the widget, so reading the draft from the view model shows that the
        // editor writes its text back.
        EXPECT_EQ(f.view().draft(), "Hi");
        EXPECT_TRUE(bar.sendControl()->isVisible());
        EXPECT_FALSE(bar.placeholder()->isVisible());
        // Three files to send; the strip's first issue is the companion's model issue.
        f.base.selectLocalModel("m");
        for (int n = 0; n < 3; ++n) {
            KORVELAcceptedAttachment file = textAttachment("notes-" + std::to_string(n) + ".txt");
            // Gives each file a digest of 64 characters, 63 letters and the digit n, so the three
            // differ by content as well as by name.
            file.contentSHA256 = std::string(63, 'a') + static_cast<char>('0' + n);
            f.base.window->appendAttachments({file}, f.base.session.id);
        }
        pump();
        ASSERT_TRUE(bar.statusStrip()->isVisible());
        EXPECT_EQ(bar.filesButton()->text().toStdString(), "3 to send");
        ASSERT_TRUE(bar.issueButton()->isVisible());
        EXPECT_EQ(bar.issueButton()->text().toStdString(), "Review");
        // The issue text is read from the view model instead of being spelled out here. The
        // dereference relies on there being an issue, which the visible button asserted above
        // stands for.
        EXPECT_EQ(bar.issueButton()->accessibleName().toStdString(), "Review message issue: " + *f.view().companionModelIssue());
        saveGrab(*w.root, "companion-input-bar");
        bar.filesButton()->click();
        pump();
        ASSERT_NE(bar.messageOptions(), nullptr);
        EXPECT_TRUE(bar.messageOptions()->isVisible());
        EXPECT_EQ(bar.messageOptions()->size(), QSize(500, 430));
        // The companion's own model picker follows the current character.
        ASSERT_NE(bar.messageOptions()->modelPicker(), nullptr);
        // Looking the picker up by its object name fixes that identifier too, which the accessor
        // alone would not.
        const auto* picker = bar.messageOptions()->findChild<QComboBox*>("companion-message-model-picker");
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(picker->accessibleName(), "Model");
        EXPECT_EQ(picker->toolTip(), "Choose an installed Local model or a saved Client model for NYLA");
        saveGrab(*bar.messageOptions(), "companion-options");
        QTest::keyClick(bar.messageOptions(), Qt::Key_Escape);
        pump();
        EXPECT_FALSE(bar.messageOptions()->isVisible());
        // The flag must fall together with the popover, or the view model would go on reporting
        // open details while nothing is shown.
        EXPECT_FALSE(f.view().state.isCompanionDetailsPresented);
        // Tab goes from the bubble's copy control to the options, then the editor; Space opens them.
        w.bubble().copyButton()->setFocus();
        QTest::keyClick(w.bubble().copyButton(), Qt::Key_Tab);
        pump();
        EXPECT_EQ(QApplication::focusWidget(), bar.optionsButton());
        QTest::keyClick(bar.optionsButton(), Qt::Key_Tab);
        pump();
        EXPECT_EQ(QApplication::focusWidget(), bar.editor()->editor());
        // The second Tab left the focus in the editor, so it is put back by hand before the key
        // press.
        bar.optionsButton()->setFocus();
        QTest::keyClick(bar.optionsButton(), Qt::Key_Space);
        pump();
        EXPECT_TRUE(f.view().state.isCompanionDetailsPresented);
        EXPECT_TRUE(bar.messageOptions()->isVisible());
        QTest::keyClick(bar.messageOptions(), Qt::Key_Escape);
        pump();
        // A capture turns the options and the editor off.
        f.voice().held = CompanionVoiceConversation::Capture{UUID::random(), *f.companion->voiceContext(f.model()), "Hi", std::nullopt};
        f.voice().input = CompanionVoiceInputState::listening;
        f.companion->changes().notifyChanged();
        pump();
        EXPECT_FALSE(bar.optionsButton()->isEnabled());
        EXPECT_FALSE(bar.editor()->isEnabled());
        EXPECT_EQ(bar.dictationButton()->accessibleName().toStdString(), "Stop dictation");
    });
}

// The input bar's send control is the shared one drawn as a circle around the state's icon alone:
// Send, Stop and Hard Stop keep their identifiers and actions, and name themselves by their title.
TEST(CompanionSurfaceView, TheSendControlIsACircularIconInEveryState) {
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        f.present();
        SurfaceWindow w(f);
        CompanionInputBar& bar = w.bar();
        bar.editor()->editor()->setFocus();
        // Some text is needed first, because the send control stays hidden while the draft is
        // empty.
        QTest::keyClicks(bar.editor()->editor(), "Hi");
        pump();
        SendControlButton& send = *bar.sendControl();
        ASSERT_TRUE(send.isVisible());
        EXPECT_EQ(send.style(), SendControlButton::Style::circularIcon);

        // Each set of inputs copies the one before and adds to it. The stopping case can therefore
        // still send and yet must show Stop, and the last case has an active request and yet must
        // show Hard Stop: the later flag wins.
        SendControlInputs idle;
        idle.canSend = idle.canSubmit = true;
        SendControlInputs stopping = idle;
        stopping.isRequestActive = true;
        SendControlInputs hardStop = stopping;
        hardStop.canHardStopRequest = true;
        struct Case {
            const char* picture;
            SendControlInputs inputs;
            std::string title;
            std::string identifier;
        };
        // The titles are spelled out and so fix the wording. The identifiers come from
        // sendControlState() itself, so the loop checks that the button takes them over, not what
        // they are.
        const std::vector<Case> cases{
            {"companion-send-control-send", idle, "Send", sendControlState(idle).identifier},
            {"companion-send-control-stop", stopping, "Stop", sendControlState(stopping).identifier},
            {"companion-send-control-hard-stop", hardStop, "Hard Stop", sendControlState(hardStop).identifier},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.picture);
            // The state goes to the button directly, so no request has to run to reach Stop and
            // Hard Stop.
            send.show(sendControlState(c.inputs));
            EXPECT_EQ(send.text(), "");
            EXPECT_EQ(send.objectName().toStdString(), c.identifier);
            EXPECT_EQ(send.accessibleName().toStdString(), c.title);
            EXPECT_EQ(send.toolTip().toStdString(), c.title);
            EXPECT_FALSE(send.icon().isNull());
            EXPECT_EQ(send.size(), QSize(SendControlButton::circularSide, SendControlButton::circularSide));
            // A ring: the middle of the left edge is drawn, the corner outside the circle is not,
            // and the icon fills the middle.
            const QImage image = send.grab().toImage();
            const int side = SendControlButton::circularSide;
            // Serves as the background to compare with, so the checks do not depend on the colours
            // of the theme.
            const QColor corner = image.pixelColor(1, 1);
            EXPECT_NE(image.pixelColor(1, side / 2), corner);
            EXPECT_NE(image.pixelColor(side / 2, 1), corner);
            int iconPixels = 0;
            // Covers the 12 by 12 block round the centre, 144 pixels, of which more than 20 must
            // differ from the corner. That asks for a drawn icon without fixing its shape.
            for (int y = side / 2 - 6; y < side / 2 + 6; ++y) {
                for (int x = side / 2 - 6; x < side / 2 + 6; ++x) iconPixels += image.pixelColor(x, y) != corner ? 1 : 0;
            }
            EXPECT_GT(iconPixels, 20);
            saveGrab(send, c.picture);
        }

        // Space on the focused control performs it.
        send.show(sendControlState(idle));
        int clicks = 0;
        QObject::connect(&send, &QPushButton::clicked, [&] { ++clicks; });
        send.setFocus(Qt::TabFocusReason);
        QTest::keyClick(&send, Qt::Key_Space);
        pump();
        EXPECT_EQ(clicks, 1);
        saveGrab(*w.root, "companion-input-bar-circular-send");
    });
}

TEST(CompanionSurfaceView, DictationErrorButtonNamesTheErrorAndDismissesIt) {
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        f.present();
        SurfaceWindow w(f);
        CompanionInputBar& bar = w.bar();
        ASSERT_NE(bar.dictationButton(), nullptr);
        EXPECT_EQ(bar.dictationButton()->accessibleName().toStdString(), "Dictate a message");
        ASSERT_NE(bar.dictationHoverLabel(), nullptr);
        EXPECT_EQ(bar.dictationHoverLabel()->text(), "Dictate");
        EXPECT_EQ(bar.dictationHoverLabel()->edge(), CompanionHoverLabelEdge::trailing);
        EXPECT_EQ(bar.dictationHoverLabel()->topClearance(), 8);
        // The hover label does the tooltip's work; with a tooltip set as well, two labels would
        // appear for one control.
        EXPECT_TRUE(bar.dictationButton()->toolTip().isEmpty());
        EXPECT_FALSE(bar.dictationErrorButton()->isVisible());
        f.voice().error = "Voice input stopped because the conversation or model changed.";
        f.companion->changes().notifyChanged();
        pump();
        // Searching the whole surface by name and comparing with the accessor shows that both lead
        // to the same button.
        QToolButton* error = w.surface->findChild<QToolButton*>(QStringLiteral("companion-dictation-error"));
        ASSERT_EQ(error, bar.dictationErrorButton());
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(error->toolTip().toStdString(), "Voice input stopped because the conversation or model changed. Click to dismiss.");
        EXPECT_EQ(error->accessibleName().toStdString(),
                  "Dictation error: Voice input stopped because the conversation or model changed.. Dismiss.");
        error->setFocus();
        QTest::keyClick(error, Qt::Key_Space);
        // The error is kept by the recording voice, so the bar is told to read it again after the
        // dismissal.
        f.companion->changes().notifyChanged();
        pump();
        EXPECT_FALSE(f.voice().error);
        EXPECT_FALSE(bar.dictationErrorButton()->isVisible());
        // Pressing the control starts a dictation from the stored draft.
        bar.dictationButton()->click();
        // Runs the work that the click leaves with the workspace's executor, so that the start is
        // recorded before it is counted.
        f.base.workspace.executor.runUntilIdle();
        EXPECT_EQ(f.voice().starts.size(), 1u);
    });
}

TEST(CompanionSurfaceView, NemotronOptionsMakeWayForTheirSheet) {
    CompanionSurfaceFixture f;
    // Set before make(), which builds the view model from the givens. The fixture's make() fills
    // in other givens and leaves this one alone.
    f.base.given.nemotronPin = nemotronTestPin();
    f.make();
    f.onMain([&] {
        const CuratedModel model = pinnedNemotronModel();
        FakeLocalModels& library = *f.base.workspace.localModels;
        // Created only when absent, so models already in the catalogue stay. The model then has to
        // be listed, installed and in the installed state, and the Session has to name both its id
        // and its revision.
        if (!library.catalogueValue) library.catalogueValue = CuratedModelCatalogue{};
        library.catalogueValue->models.push_back(model);
        library.installed.insert(model.id);
        library.statesValue.insert_or_assign(model.id, LocalModelState::installed());
        KORVELSession changed = f.base.session;
        changed.selectedModelID = model.id;
        changed.selectedModelRevision = model.revision;
        f.base.update(changed);
        // Comes after the Session update, because a presentation begins from the Session as the
        // model holds it at that moment.
        f.present();
        SurfaceWindow w(f);
        w.bar().optionsButton()->click();
        pump();
        ASSERT_NE(w.bar().messageOptions(), nullptr);
        auto* button = w.bar().messageOptions()->findChild<QPushButton*>(QStringLiteral("nemotron-options"));
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->isVisible());
        button->click();
        pump();
        EXPECT_FALSE(w.bar().messageOptions()->isVisible());
        ASSERT_NE(w.bar().nemotronSheet(), nullptr);
        // The sheet is reached through the accessor and no pointer to it is kept, since it is
        // expected to be gone after Done.
        w.bar().nemotronSheet()->doneButton()->click();
        pump();
        EXPECT_FALSE(f.view().state.isNemotronOptionsPresented);
        EXPECT_EQ(w.bar().nemotronSheet(), nullptr);
    });
}
