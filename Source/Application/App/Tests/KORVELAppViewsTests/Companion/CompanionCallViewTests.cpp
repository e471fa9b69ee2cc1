/*
 * Drives the voice call surface as a user would meet it and checks its texts, visibility, keyboard
 * handling and files popover. The fixture joins a real workspace model and voice conversation to
 * doubles for the providers, companion state and speech recogniser. A test calls show(), puts the
 * conversation into a phase with listening() or speaking(), and reads the widgets. Changes reach
 * the surface through the event loop, so settle() has to run between a change and the check that
 * depends on it. Plain fields of the doubles also need a notifyChanged() call before the surface
 * takes notice.
 */
#include <gtest/gtest.h>

#include "Support/ScriptedVoiceInputDriver.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Application/Companion/CompanionVoiceConversationModel.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Reader/ReaderService.h"
#include "Support/Artifacts.h"
#include "Support/CompanionCallSamples.h"
#include "Support/CompanionDoubles.h"
#include "Support/CompanionVoiceConversationTestAccess.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/WorkspaceDoubles.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionCallFilesPopover.h"
#include "Views/Companion/CompanionCallView.h"
#include "Views/Companion/CompanionVoiceChatControls.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Support/TemporaryUserDefaults.h"

namespace korvel {
namespace {

using Access = CompanionVoiceConversationTestAccess;
using Phase = CompanionVoiceConversation::Phase;
using Input = CompanionVoiceInputState;
using namespace std::chrono_literals;

// The surface's clock in show() is fixed at this value plus 5, so the timer reads 0:05 however
// long a test takes.
constexpr double callStart = 1000;

// The companion's character as the window would hand it over: a fixed-size stand-in.
QWidget* characterStandIn() {
    // The label is made without a parent; show() passes it to the call view.
    auto* character = new QLabel(QStringLiteral("character"));
    character->setObjectName(QStringLiteral("companion-character"));
    character->setAlignment(Qt::AlignCenter);
    character->setFixedSize(120, 120);
    character->setStyleSheet(QStringLiteral("background: #c9b8f0; border-radius: 60px;"));
    return character;
}

// The call surface in a themed 380 × 560 window over a workspace model on the main executor, a
// companion state in a call with the application's conversation over a scripted recogniser,
// and a Reader without speech. The call began five seconds before the surface's clock.
class CompanionCallViewTest : public ::testing::Test {
public:
    // The executor comes first because the model, the Reader and the conversation are all built on
    // it. Members are destroyed in reverse order, so it outlives them.
    QtMainExecutor executor;
    test::TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator appearance{defaults};
    std::shared_ptr<test::FakeProviders> providers = std::make_shared<test::FakeProviders>();
    std::unique_ptr<WorkspaceModel> model;
    std::shared_ptr<ReaderService> reader = std::make_shared<ReaderService>(executor, test::readerDoubleDependencies());
    std::shared_ptr<test::ScriptedVoiceInputDriver> recognizer = std::make_shared<test::ScriptedVoiceInputDriver>();
    // The conversation listens through an input that is fed by the scripted recogniser, so a test
    // decides what was heard by sending events to `recognizer`.
    std::shared_ptr<CompanionVoiceConversationModel> voice = CompanionVoiceConversationModel::make(
        executor, CompanionVoiceInput::make(executor, recognizer, 120s, CompanionVoiceConversationModel::endpointPolicy));
    std::shared_ptr<test::RecordingCompanion> state = std::make_shared<test::RecordingCompanion>();
    CompanionPreferences preferences{test::temporaryUserDefaults(), "en-US"};
    std::unique_ptr<KORVELThemedRoot> root;
    // Points into the widget tree under `root`, and is valid only while that root exists.
    CompanionCallView* view = nullptr;
    // The Session in the model, the companion state and the captured turn all carry this ID, which
    // ties them to one call.
    const UUID callID = UUID::random();
    // Links a reply turn in the Session to the reply the conversation is speaking; both must use
    // the same ID.
    const UUID requestID = UUID::random();

    CompanionCallViewTest() {
        WorkspaceModel::Collaborators c;
        c.reasoningDefaults = defaults;
        c.providers = providers;
        c.privateModePreferences = std::make_shared<test::FakePrivateMode>();
        // Background work is given the main executor too, so it runs in the same event loop that
        // settle() turns.
        c.background = &executor;
        c.startsUp = false;
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
        // The Session is in place before any view is built, so the surface finds its call from the
        // start.
        model->sessions.set({callSession({})});
        state->conversationModel = voice;
        state->ownPreferences = &preferences;
        state->callSession = callID;
        state->callStart = Date{callStart};
        state->mode = CompanionDesktopState::InteractionMode::call;
        // The spoken caption depends on this preference; with it off, the transcript stays hidden
        // even while the companion is speaking.
        preferences.setShowsVoiceChatTranscript(true, KORVELCompanionCharacter::oska);
    }
    ~CompanionCallViewTest() override {
        // The widgets go first, while the model, Reader and state they were built on are still
        // alive. settle() then delivers events that are still posted before the state lets go of
        // the conversation.
        root.reset();
        settle();
        state->conversationModel.reset();
    }

    static void settle() {
        // One handled event can post another, so a single pass may stop halfway through a chain of
        // updates. The short wait afterwards gives timers that are due a chance to run.
        for (int round = 0; round < 8; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        QTest::qWait(10);
    }

    // Each call builds a fresh Session under the same call ID, so setting it on the model replaces
    // the call's content and does not start another call.
    KORVELSession callSession(std::vector<KORVELTurn> turns, std::optional<KORVELProviderTarget> target = std::nullopt) const {
        return test::callSessionSample(callID, std::move(turns), std::move(target));
    }
    KORVELTurn reply(std::string text) const { return test::replyTurn(requestID, std::move(text), KORVELTurnState::streaming); }

    // State the surface should open with has to be set before this call, as the files test does
    // with its connection and attachments.
    CompanionCallView& show() {
        // The last argument is the surface's clock, which returns 1005 at each call.
        view = new CompanionCallView(*model, *reader, *state, characterStandIn(), nullptr, [] { return Date{callStart + 5}; });
        auto* content = new QWidget;
        auto* margins = new QVBoxLayout(content);
        // Zero margins leave the window's size to the call surface itself.
        margins->setContentsMargins(0, 0, 0, 0);
        margins->addWidget(view);
        root = std::make_unique<KORVELThemedRoot>(appearance, true, content);
        root->resize(380, 560);
        root->show();
        settle();
        return *view;
    }

    // A running conversation with the surface's Reader, listening with `heard` and a capture of
    // its turn, so that it may send.
    void listening(const std::string& heard) {
        Access::beginConversation(*voice, UUID::random(), reader, [] { return true; }, [](const UUID&) {});
        (void)start(executor, voice->input().start("en-US", true, false));
        // The input was only just started, so the loop runs before the transcript is sent to it.
        settle();
        recognizer->send(CompanionVoiceInputEvent::transcript(heard));
        CompanionVoiceConversation::Context context{callID, KORVELCompanionCharacter::oska, std::nullopt, std::nullopt, "en-US"};
        // The capture uses the call's own ID in its context. It is stored before the phase
        // changes, so the surface sees a turn ready to send when it updates for listening.
        Access::storeCapture(*voice, CompanionVoiceConversation::Capture{UUID::random(), context, "", std::nullopt});
        voice->phase.set(Phase::listening);
        settle();
    }

    // The reply to `requestID` streaming in the call Session while it is spoken.
    void speaking(const std::string& text) {
        // The turn is in the Session before the conversation names it, so the caption's text can
        // be found by the time the phase becomes speaking.
        model->sessions.set({callSession({reply(text)})});
        voice->setReply(CompanionVoiceConversation::Reply{callID, requestID, std::nullopt, std::nullopt, true, 0});
        // The input is set idle because a test may have left it in another state, and the
        // microphone is off while a reply is spoken.
        voice->input().state.set(Input::idle);
        voice->phase.set(Phase::speaking);
        settle();
    }
};

// The highest alpha any pixel of `widget` has, drawn without a background.
int highestAlpha(QWidget& widget) {
    // The image starts fully transparent and the window background is not drawn, so the result
    // comes from what the widget and its children paint. An opaque control gives 255, and one
    // faded to 40 % gives about 102.
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int highest = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) highest = std::max(highest, qAlpha(image.pixel(x, y)));
    }
    return highest;
}

// The surface is checked twice, before the conversation runs and while it listens, so the hidden
// parts are seen to appear because of the phase.
TEST_F(CompanionCallViewTest, TheSurfaceCarriesItsIdentifiersAndShowsAListeningTurn) {
    CompanionCallView& surface = show();
    EXPECT_EQ(surface.objectName(), "companion-call-surface");
    EXPECT_EQ(surface.transcript()->objectName(), "companion-voice-chat-transcript");
    EXPECT_EQ(surface.controls()->objectName(), "companion-voice-chat-controls");
    EXPECT_EQ(surface.status()->objectName(), "companion-call-listening-status");
    EXPECT_EQ(surface.filesButton()->objectName(), "companion-voice-chat-files");
    EXPECT_EQ(surface.captionBottom()->objectName(), "voice-chat-caption-bottom");
    EXPECT_NE(surface.findChild<QWidget*>(QStringLiteral("companion-character")), nullptr);

    // Stopped: the call has ended, and there is no caption to show.
    EXPECT_EQ(surface.statusLabel()->text(), "Voice chat ended");
    EXPECT_FALSE(surface.transcript()->isVisible());
    EXPECT_FALSE(surface.filesButton()->isVisible());
    EXPECT_EQ(surface.characterName()->text(), "NYLA");
    // The clock's 1005 less the call's start at 1000 leaves five seconds.
    EXPECT_EQ(surface.timer()->text(), "0:05");

    listening("What is on my calendar today");
    EXPECT_EQ(surface.statusLabel()->text(), "Listening");
    EXPECT_EQ(surface.status()->accessibleName(), "Listening");
    EXPECT_EQ(SymbolIcon::symbolOf(*surface.statusIcon()), "mic.fill");
    ASSERT_TRUE(surface.transcript()->isVisible());
    EXPECT_EQ(surface.captionSpeaker()->text(), "You");
    EXPECT_EQ(surface.caption()->text(), "What is on my calendar today");
    // A single line may need less than the full height, so this sets an upper limit only. The long
    // reply in the next test reaches the limit exactly.
    EXPECT_LE(surface.transcriptScroll()->height(), CompanionCallView::transcriptMaximumHeight);
    test::saveGrab(*root, "companion-call-listening");
}

TEST_F(CompanionCallViewTest, TheSpokenReplyShowsAsPlainTextAndStaysScrolledToItsEnd) {
    CompanionCallView& surface = show();
    // Read as rich text, this would show a bold x without its tags.
    speaking("<b>x</b>");
    ASSERT_TRUE(surface.transcript()->isVisible());
    EXPECT_EQ(surface.captionSpeaker()->text(), "NYLA");
    EXPECT_EQ(surface.caption()->text(), "<b>x</b>");
    // text() returns the raw string in either format, so the format is what proves that the tags
    // are displayed as written.
    EXPECT_EQ(surface.caption()->textFormat(), Qt::PlainText);
    EXPECT_EQ(surface.statusLabel()->text(), "Speaking · microphone off");

    std::string answer = "Here is your day.";
    // The reply grows by one sentence at a time, as a streamed one does, with the hours running
    // from 9 to 16 and then from 9 again. Settling after each step makes the view follow its end
    // through many small growths.
    for (int sentence = 0; sentence < 14; ++sentence) {
        answer += " At " + std::to_string(9 + sentence % 8) + " you meet the design team about the new companion window.";
        model->sessions.set({callSession({reply(answer)})});
        settle();
    }
    QScrollBar* bar = surface.transcriptScroll()->verticalScrollBar();
    EXPECT_EQ(surface.transcriptScroll()->height(), CompanionCallView::transcriptMaximumHeight);
    // There must be something to scroll, otherwise the next check would pass with both values at
    // 0.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    test::saveGrab(*root, "companion-call-speaking");

    // The preference off hides the bubble.
    preferences.setShowsVoiceChatTranscript(false, KORVELCompanionCharacter::oska);
    // No notifyChanged() is needed here: the preference reaches the surface by itself once the
    // loop has run.
    settle();
    EXPECT_FALSE(surface.transcript()->isVisible());
}

TEST_F(CompanionCallViewTest, ThePreparingInputsNoticeStandsInPlaceOfTheNameAndTimer) {
    CompanionCallView& surface = show();
    // The notice depends on the input's state as well as its text, so both are set before
    // settling.
    voice->input().state.set(Input::preparing);
    voice->input().notice.set("Speech recognition is getting ready.");
    settle();
    EXPECT_TRUE(surface.notice()->isVisible());
    EXPECT_EQ(surface.notice()->text(), "Speech recognition is getting ready.");
    EXPECT_FALSE(surface.nameAndTimer()->isVisible());

    // The notice text is left in place; leaving the preparing state is enough to hide it.
    voice->input().state.set(Input::idle);
    state->callStart.reset();
    // `callStart` is a plain field of the double, so the surface has to be told that it changed.
    // With no start time the name returns without a timer.
    state->changes().notifyChanged();
    settle();
    EXPECT_FALSE(surface.notice()->isVisible());
    EXPECT_TRUE(surface.characterName()->isVisible());
    EXPECT_FALSE(surface.timer()->isVisible());
}

TEST_F(CompanionCallViewTest, TheControlsFollowTheConversationAndAreReachedByKeyboard) {
    CompanionCallView& surface = show();
    // These references are kept for the whole test, so the buttons are expected to change their
    // names and icons in place and not to be replaced.
    CompanionVoiceChatSendButton& send = *surface.sendButton();
    CompanionVoiceChatPauseButton& pause = *surface.pauseButton();
    CompanionVoiceChatButton& end = *surface.endButton();
    EXPECT_EQ(send.objectName(), "companion-send-spoken-turn");
    EXPECT_EQ(send.accessibleName(), "Send spoken turn");
    EXPECT_EQ(send.hint(), "Finish recognition and send the current spoken turn without waiting for silence");
    EXPECT_EQ(send.hoverLabel()->text(), "Send spoken turn");
    EXPECT_EQ(end.objectName(), "companion-end-voice-chat");
    EXPECT_EQ(end.accessibleName(), "End voice chat");
    EXPECT_EQ(end.hoverLabel()->topClearance(), 8);
    EXPECT_EQ(SymbolIcon::symbolOf(end), "xmark");

    // Without a running conversation only ending is possible, and the others fade to 40 %.
    EXPECT_FALSE(send.isEnabled());
    EXPECT_FALSE(pause.isEnabled());
    EXPECT_TRUE(end.isEnabled());
    EXPECT_EQ(highestAlpha(end), 255);
    // 40 % of 255 is 102, and the range from 100 to 103 allows for rounding when the faded button
    // is blended.
    EXPECT_LE(highestAlpha(send), 103);
    EXPECT_GE(highestAlpha(send), 100);

    listening("Remind me at noon");
    EXPECT_TRUE(send.isEnabled());
    ASSERT_TRUE(pause.isEnabled());
    EXPECT_EQ(pause.objectName(), "companion-pause-voice-chat");
    EXPECT_EQ(pause.accessibleName(), "Pause voice chat");
    EXPECT_EQ(pause.accessibilityValue(), "Running");
    EXPECT_EQ(SymbolIcon::symbolOf(pause), "pause.fill");

    // Keyboard focus needs an active window. Without this, focusWidget() would not report the
    // button and the Tab order could not be followed.
    root->activateWindow();
    send.setFocus();
    settle();
    ASSERT_EQ(QApplication::focusWidget(), &send);
    QTest::keyClick(&send, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), &pause);
    // Space presses the focused button and the conversation itself becomes paused; the button's
    // name, value and icon then follow from that state.
    QTest::keyClick(&pause, Qt::Key_Space);
    settle();
    EXPECT_TRUE(voice->isConversationPaused());
    // The object name changes with the state, so a lookup by name has to use the one that fits the
    // moment.
    EXPECT_EQ(pause.objectName(), "companion-resume-voice-chat");
    EXPECT_EQ(pause.accessibleName(), "Resume voice chat");
    EXPECT_EQ(pause.accessibilityValue(), "Paused");
    EXPECT_EQ(pause.hint(), "Continue this voice chat from its paused turn");
    EXPECT_EQ(SymbolIcon::symbolOf(pause), "play.fill");
    EXPECT_EQ(surface.statusLabel()->text(), "Paused");
    // The captured turn still exists, but it cannot be sent while the conversation is paused.
    EXPECT_FALSE(send.isEnabled());
    QTest::keyClick(&pause, Qt::Key_Space);
    settle();
    EXPECT_FALSE(voice->isConversationPaused());
    EXPECT_EQ(pause.objectName(), "companion-pause-voice-chat");

    QTest::keyClick(&pause, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), &end);
    QTest::keyClick(&end, Qt::Key_Space);
    // The list is compared whole and in order, so it also shows that pausing and resuming recorded
    // no calls on the companion state. The calls are made during the key click, without a settle()
    // in between.
    EXPECT_EQ(state->calls, (std::vector<std::string>{"clearMonitor", "cancelAttachmentPreparation", "clearEndReason", "endCall"}));
}

TEST_F(CompanionCallViewTest, TheFilesButtonOpensThePopoverOfTheCallsFiles) {
    const UUID connectionID = UUID::random();
    ProviderConnection work;
    work.id = connectionID;
    work.name = "Work";
    work.baseURL = "https://api.example.com/v1";
    providers->connections[connectionID] = work;
    // The call's target names the connection by ID, and the button's text gets "Work" by looking
    // that ID up among the providers.
    model->sessions.set({callSession({}, KORVELProviderTarget{connectionID, "m1", std::nullopt})});
    // The angle brackets show that file names are passed on as they are, both in the description
    // and in the popover's list.
    state->preparedCallAttachmentNames = {"Quarterly report <draft>.pdf", "whiteboard.png"};
    CompanionCallView& surface = show();
    listening("Summarise the report");

    QToolButton& files = *surface.filesButton();
    ASSERT_TRUE(files.isVisible());
    // The text joins the number of prepared files and the name of the connection they go to.
    EXPECT_EQ(files.text(), "2 files · Work");
    EXPECT_EQ(files.accessibleName(), "Files for Voice Chat");
    EXPECT_EQ(files.accessibleDescription(), "Quarterly report <draft>.pdf, whiteboard.png");
    EXPECT_EQ(SymbolIcon::symbolOf(files), "paperclip");
    EXPECT_EQ(surface.filesHoverLabel()->text(), "Files for Voice Chat");
    EXPECT_EQ(surface.filesHoverLabel()->edge(), CompanionHoverLabelEdge::leading);
    EXPECT_EQ(surface.filesHoverLabel()->topClearance(), 40);
    test::saveGrab(*root, "companion-call-files-row");

    root->activateWindow();
    files.setFocus();
    settle();
    QTest::keyClick(&files, Qt::Key_Space);
    settle();
    // The popover is fetched only after the surface reports it as shown, and a missing one stops
    // the test before it is used.
    ASSERT_TRUE(surface.showsCallFiles());
    CompanionCallFilesPopover* popover = surface.filesPopover();
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->title()->text(), "Files for Voice Chat");
    EXPECT_EQ(popover->width(), 320);
    // The first line joins the connection's name and the target's model, and the second is the
    // connection's base URL.
    EXPECT_EQ(popover->destination()->text(), "Destination: Work · m1\nhttps://api.example.com/v1");
    EXPECT_EQ(popover->shownNames(), state->preparedCallAttachmentNames);
    test::saveGrab(*popover, "companion-call-files");

    // The connection deleted while the popover is open.
    providers->connections.clear();
    // Clearing the map tells nobody, so the change is announced by hand. The open popover and the
    // button both have to update.
    providers->changes().notifyChanged();
    settle();
    EXPECT_EQ(popover->destination()->text(), "Destination: unavailable Client connection");
    // The Session still names the deleted connection; with no name to be found, the button falls
    // back to "Client" and keeps its file count.
    EXPECT_EQ(files.text(), "2 files · Client");

    // The key goes to the popover because it has to close itself. The surface must then also stop
    // reporting it as shown.
    QTest::keyClick(popover, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(popover->isVisible());
    EXPECT_FALSE(surface.showsCallFiles());

    // The row goes with the last file.
    state->preparedCallAttachmentNames.clear();
    // The names are a plain field as well, so the row disappears only once the change is announced
    // and the loop has run.
    state->changes().notifyChanged();
    settle();
    EXPECT_FALSE(files.isVisible());
}

}  // namespace
}  // namespace korvel
