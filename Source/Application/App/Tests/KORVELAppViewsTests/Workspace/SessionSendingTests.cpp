/*
 * Follows a message from the composer to the model: when sending is allowed, what the send control
 * shows, and how files, keys and dictation feed the draft. Most tests use SendFixture, whose
 * Session targets a Client model in the workspace or the companion presentation. Sending and
 * importing go on after the call that starts them, so those tests begin them in one onMain block
 * and read the outcome in a later one. Doubles record what is imported, checked and said, and
 * duringVerification changes a setting while a file is checked. The last test measures rendered
 * pixels.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QTest>

#include <map>

#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Driving.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/Artifacts.h"
#include "Support/CompanionDoubles.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/AttachmentAwareTextEditor.h"
#include "Views/Workspace/CompanionSurface.h"
#include "Views/Workspace/SendControlButton.h"
#include "Views/Workspace/SessionMessageEditor.h"
#include "Views/Workspace/SessionWorkspaceView.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "Views/Workspace/SessionSendGate.h"
#include "Workspace/CompanionSurfaceSupport.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;
using Kind = SendControlState::Kind;

namespace {

// A fixture whose Session targets an enabled Client model the workspace model may send to, with
// a companion that owns nothing until a test says so.
struct SendFixture {
    SessionViewModelFixture f;
    // The workspace model holds this companion through its collaborators and a companion view gets
    // the bare pointer, so a change made by a test reaches both.
    std::shared_ptr<RecordingCompanion> companion = std::make_shared<RecordingCompanion>();
    ProviderConnection connection = connectionWith("Lab", {choice("gpt-lab")});

    // Providers, Session, collaborators and presentation are set before f.make(), which builds the
    // model and the view from them. The feature catalogue and the build profile are set on the
    // finished model, so they come after it.
    explicit SendFixture(SessionWorkspaceViewModel::Presentation presentation = SessionWorkspaceViewModel::Presentation::workspace) {
        f.providers->stored = {connection};
        // The target names the connection by id and version, both read from the connection stored
        // above, so the two match.
        f.session.providerTarget = KORVELProviderTarget{connection.id, "gpt-lab", connection.version};
        // The lambda keeps the address of this fixture, so a SendFixture must stay where it was
        // built and not be copied or moved.
        f.configure = [this](WorkspaceModel::Collaborators& c) {
            c.companionDesktopState = companion;
            c.companionModelChoice = companion;
        };
        f.given.presentation = presentation;
        // In the workspace presentation the view gets no companion state. The dictation test,
        // which needs one there, makes a view of its own.
        if (presentation == SessionWorkspaceViewModel::Presentation::companion) f.given.companionState = companion.get();
        f.make();
        f.workspace.onMain([&] {
            FeatureCatalogue catalogue;
            catalogue.features = {implementedFeature(FeatureID::providerOpenAICompatible)};
            model().featureCatalogue.set(catalogue);
            model().buildProfile.set(TessaryDevelopmentBuildProfile{});
        });
    }
    WorkspaceModel& model() { return f.model(); }
    SessionWorkspaceViewModel& view() { return *f.view; }
    // Gives this Session to the companion, both as its conversation and as the Session in its
    // window. Another id in windowSession alone is enough to take the ownership away again.
    void own() {
        companion->conversation = f.session.id;
        companion->windowSession = f.session.id;
    }
};

// Several passes leave room for events that are posted while others are handled, such as a repaint
// after a layout, before states or pixels are read.
void pump() {
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
}

// How far the control's strongest ink (label and icon, inside its frame) goes from the
// background towards `ink`: 1 where a pixel has that very colour, less for a paler one.
double strongestInk(QWidget& control, const QColor& ink, QColor* background = nullptr) {
    const QImage image = control.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Five pixels come off each side, so the frame counts neither as background nor as ink.
    const QRect inside = image.rect().adjusted(5, 5, -5, -5);
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y)];
    }
    QRgb common = 0;
    int most = 0;
    // The commonest colour is taken as the background, which holds while label and icon cover less
    // area than the space around them. In a tie the lower QRgb value stays, since the map is
    // sorted and only a greater count replaces it.
    for (const auto& [colour, count] : counts) {
        if (count > most) {
            common = colour;
            most = count;
        }
    }
    const QColor base = QColor::fromRgb(common);
    if (background != nullptr) *background = base;
    // The line from background to ink. A pixel's distance along it is divided by the squared
    // length, so the background gives 0 and the ink 1. For black ink on white, a grey of 128 gives
    // 127 * 255 * 3 / (255 * 255 * 3), about 0.5.
    const double dr = ink.red() - base.red(), dg = ink.green() - base.green(), db = ink.blue() - base.blue();
    const double span = dr * dr + dg * dg + db * db;
    // Ink and background of one colour leave no line to measure along, and the division below
    // would be by zero.
    if (span == 0) return 0;
    double best = 0;
    // Distinct colours are enough here, as their counts no longer matter. best starts at 0, so a
    // colour on the far side of the background adds nothing.
    for (const auto& [colour, count] : counts) {
        const QColor pixel = QColor::fromRgb(colour);
        best = std::max(best, ((pixel.red() - base.red()) * dr + (pixel.green() - base.green()) * dg + (pixel.blue() - base.blue()) * db) / span);
    }
    return best;
}

// A colour with alpha, laid over an opaque background.
QColor over(const QColor& colour, const QColor& background) {
    // Blends each channel by its alpha: black at 0.4 over white gives 0 * 0.4 + 1 * 0.6 = 0.6, a
    // light grey. red(), green() and blue() ignore alpha, so without this step a translucent
    // colour would be measured at full strength.
    const double a = colour.alphaF();
    return QColor::fromRgbF(static_cast<float>(colour.redF() * a + background.redF() * (1 - a)),
                            static_cast<float>(colour.greenF() * a + background.greenF() * (1 - a)),
                            static_cast<float>(colour.blueF() * a + background.blueF() * (1 - a)));
}

// Checks the control shows the enabled text colour, or only as much ink as the disabled colour
// gives, against the palette of the root it lives in.
void expectInk(QWidget& control, QWidget& root, bool enabled, const std::string& what) {
    // The full text colour is the scale for both states: an enabled control must come near 1, a
    // disabled one stay near the place of the disabled colour.
    const QColor active = root.palette().color(QPalette::Active, QPalette::WindowText);
    QColor background;
    // This call also fills in background, which the blending on the next line needs, so the order
    // cannot be turned round.
    const double ink = strongestInk(control, active, &background);
    const QColor disabled = over(root.palette().color(QPalette::Disabled, QPalette::WindowText), background);
    const double disabledInk = [&] {
        // The disabled colour's own place on the line from the background to the active colour.
        const double dr = active.red() - background.red(), dg = active.green() - background.green(), db = active.blue() - background.blue();
        const double span = dr * dr + dg * dg + db * db;
        return ((disabled.red() - background.red()) * dr + (disabled.green() - background.green()) * dg +
                (disabled.blue() - background.blue()) * db) / span;
    }();
    // Without a clear gap between the colours the limits below could not tell the states apart.
    // With the disabled colour at 0.45, a disabled control has to measure from 0.20 to 0.57 and an
    // enabled one at least 0.8. The ASSERT leaves this function only; the calling test goes on.
    ASSERT_LT(disabledInk, 0.75) << what << ": the theme's disabled colour is too close to its text colour to tell them apart";
    if (enabled) {
        EXPECT_GE(ink, 0.8) << what << ": the label and icon are paler than the enabled text colour";
    } else {
        EXPECT_LE(ink, disabledInk + 0.12) << what << ": the label or icon is darker than the disabled text colour";
        EXPECT_GE(ink, disabledInk - 0.25) << what << ": the label and icon are missing";
    }
}

}  // namespace

// One condition is spoiled at a time while the others hold, so a closed gate has a single cause.
// The workspace part puts each value back before the next one; the companion part takes a new
// fixture for each case.
TEST(SessionSendGate, EachCheckClosesTheGateAlone) {
    // The workspace presentation: the model's gate, a preparing send, a blank draft, a file issue.
    {
        SendFixture s;
        s.f.workspace.onMain([&] {
            s.view().setDraft("Hello");
            // The open gate is shown first. Otherwise the checks for a closed one could pass for
            // some other reason.
            ASSERT_TRUE(s.model().canSend(s.f.session.id));
            EXPECT_TRUE(s.view().canSubmitCurrentRequest());
            s.view().state.isPreparingAttachmentsForSend = true;
            EXPECT_FALSE(s.view().canSubmitCurrentRequest()) << "preparing";
            s.view().state.isPreparingAttachmentsForSend = false;
            // A draft of white space counts as blank although it is not empty.
            s.view().setDraft(" \n ");
            EXPECT_FALSE(s.view().canSubmitCurrentRequest()) << "blank draft";
            s.view().setDraft("Hello");
            s.f.workspace.privateMode->enabled = true;
            EXPECT_FALSE(s.view().canSubmitCurrentRequest()) << "the model's gate";
            s.f.workspace.privateMode->enabled = false;
            // A video file for a Client model: the pending file does not suit it.
            s.f.window->appendAttachments({mediaAttachment("clip.mov", KORVELAttachmentFormat::video)}, s.f.session.id);
            // This check stands last in its block because the file stays pending and would keep
            // the gate closed for those after it.
            ASSERT_TRUE(s.view().pendingAttachmentModelIssue().has_value());
            EXPECT_FALSE(s.view().canSubmitCurrentRequest()) << "file issue";
        });
    }
    // The companion presentation: each companion check alone.
    struct Case {
        const char* name;
        std::function<void(SendFixture&)> spoil;
    };
    const std::vector<Case> cases{
        {"no state", [](SendFixture& s) { s.f.given.companionState = nullptr; }},
        {"not owned", [](SendFixture& s) { s.companion->windowSession = UUID::random(); }},
        {"preparing", [](SendFixture& s) { s.companion->beginAttachmentPreparation(s.f.session.id); }},
        {"model not applied", [](SendFixture& s) { s.companion->companionModelApplied = false; }},
        {"a capture", [](SendFixture& s) { s.companion->recordingVoice.held = CompanionVoiceConversation::Capture{}; }},
        {"conversation may not send", [](SendFixture& s) { s.f.workspace.privateMode->enabled = true; }},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so what one case did to its companion does not reach the next.
        SendFixture s(SessionWorkspaceViewModel::Presentation::companion);
        s.f.workspace.onMain([&] {
            s.own();
            s.view().setDraft("Hello");
            EXPECT_TRUE(s.view().canSubmitCurrentRequest()) << c.name;
            // A view is given its companion state when it is made. This case therefore builds a
            // second view on the same model, window and Session, with the companion presentation
            // but no state.
            if (std::string(c.name) == "no state") {
                // A view made without a companion state.
                SessionWorkspaceViewModel::Given given;
                given.presentation = SessionWorkspaceViewModel::Presentation::companion;
                SessionWorkspaceViewModel bare(s.model(), *s.f.window, s.f.session, nullptr, given);
                EXPECT_FALSE(bare.canSubmitCurrentRequest()) << c.name;
                // Leaves the lambda and not the loop, so the other cases still run.
                return;
            }
            c.spoil(s);
            EXPECT_FALSE(s.view().canSubmitCurrentRequest()) << c.name;
            s.f.workspace.privateMode->enabled = false;
        });
    }
}

// sendControlState is a plain function from a set of flags to what the button shows, so the rows
// need neither a view nor a model.
TEST(SessionSendControl, StatesForLocalAndClientRequests) {
    struct Case {
        const char* name;
        SendControlInputs in;
        Kind kind;
        std::string label, identifier, tooltip, hint;
        bool enabled;
    };
    // The starting point of the rows: nothing is running and sending is allowed. A row changes
    // only what it is about.
    SendControlInputs idle;
    idle.canSend = true;
    idle.canSubmit = true;
    // in is a copy, so idle stays as it is for the rows that follow.
    auto with = [](SendControlInputs in, auto change) {
        change(in);
        return in;
    };
    const std::string sendHint = "Sends the message and pending attachments using the selected context strategy";
    const std::string localStopHint = "Stops only this Session; offers Hard Stop after three seconds if generation continues";
    const std::string clientStopHint = "Cancels only this provider request; Disconnect is offered after three seconds";
    // client picks the wording, stopping and hard the step: Stop, then a disabled "Stopping…",
    // then Hard Stop for a Local request or Disconnect for a Client one. hard outranks stopping:
    // with both set the control is enabled again.
    auto active = [&](bool client, bool stopping, bool hard) {
        return with(idle, [&](SendControlInputs& in) {
            in.isRequestActive = true;
            in.isClientSession = client;
            in.isStoppingRequest = stopping;
            in.canHardStopRequest = hard;
        });
    };
    // For an idle Session enabled follows canSubmit alone. The rows with an issue still expect
    // true, because they leave canSubmit on; the issue changes the tooltip and nothing else. The
    // same holds for canSend in the row without a model.
    const std::vector<Case> cases{
        {"send", idle, Kind::send, "Send", "send-message", "Send message (Ctrl+Return)", sendHint, true},
        {"send, empty draft", with(idle, [](auto& in) { in.canSubmit = false; }), Kind::send, "Send", "send-message",
         "Send message (Ctrl+Return)", sendHint, false},
        {"archived first", with(idle, [](auto& in) {
             // Two reasons at once: the tooltip must speak of the archive and not of the
             // companion.
             in.isArchived = true;
             in.companionModelIssue = "companion";
         }),
         Kind::send, "Send", "send-message", "Restore this Session before sending a message", sendHint, true},
        {"companion issue", with(idle, [](auto& in) {
             // Again two reasons, and the companion's issue comes before that of the file.
             in.companionModelIssue = "The companion issue.";
             in.pendingAttachmentModelIssue = "The file issue.";
         }),
         Kind::send, "Send", "send-message", "The companion issue.", sendHint, true},
        {"file issue", with(idle, [](auto& in) { in.pendingAttachmentModelIssue = "The file issue."; }), Kind::send, "Send",
         "send-message", "The file issue.", sendHint, true},
        {"other Session busy", with(idle, [](auto& in) { in.hasActiveRequestInAnotherSession = true; }), Kind::send, "Send",
         "send-message", "Wait for the request in the other Session to finish or stop it", sendHint, true},
        {"no model", with(idle, [](auto& in) { in.canSend = false; }), Kind::send, "Send", "send-message",
         "Select an available model; review any changed provider connection", sendHint, true},
        {"local stop", active(false, false, false), Kind::stop, "Stop", "stop-generation", "Ask this Session's worker to stop cleanly",
         localStopHint, true},
        {"client stop", active(true, false, false), Kind::stop, "Stop", "stop-generation",
         "Cancel this HTTP request; provider-side processing may continue", clientStopHint, true},
        {"local stopping", active(false, true, false), Kind::stopping, "Stopping\u2026", "stop-generation",
         "Waiting for this Session to stop; Hard Stop becomes available after three seconds if generation continues", localStopHint,
         false},
        {"client stopping", active(true, true, false), Kind::stopping, "Stopping\u2026", "stop-generation",
         "Cancelling the HTTP request; Disconnect is offered after three seconds", clientStopHint, false},
        {"hard stop", active(false, true, true), Kind::hardStop, "Hard Stop", "hard-stop-generation",
         "Force-terminate this Session's worker and preserve partial output", "Other Sessions remain available; waits for confirmed worker exit",
         true},
        {"disconnect", active(true, false, true), Kind::disconnect, "Disconnect", "hard-stop-generation",
         "Disconnect this HTTP request; provider-side processing may continue", "Closes this connection and preserves received output", true},
    };
    for (const Case& c : cases) {
        const SendControlState state = sendControlState(c.in);
        EXPECT_EQ(state.kind, c.kind) << c.name;
        EXPECT_EQ(state.label, c.label) << c.name;
        EXPECT_EQ(state.identifier, c.identifier) << c.name;
        EXPECT_EQ(state.tooltip, c.tooltip) << c.name;
        EXPECT_EQ(state.hint, c.hint) << c.name;
        EXPECT_EQ(state.enabled, c.enabled) << c.name;
        // Only the two kinds that break a request off by force are destructive; an ordinary Stop
        // is not.
        EXPECT_EQ(state.destructive, c.kind == Kind::hardStop || c.kind == Kind::disconnect) << c.name;
    }
}

// The first part sets states by hand to picture them side by side. The second builds a control
// that works out its own state from the view.
TEST(SessionSendControl, PictureOfEveryStateAndCtrlReturnSendsOnlyFromAnEnabledSend) {
    SendFixture s;
    s.f.workspace.onMain([&] {
        TemporaryFolder folder;
        KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
        // A draft, so the live Send the pictured buttons also hear stays enabled.
        s.view().setDraft("Hello");
        auto* strip = new QWidget;
        auto* layout = new QHBoxLayout(strip);
        std::vector<SendControlButton*> buttons;
        SendControlInputs idle;
        idle.canSend = true;
        idle.canSubmit = true;
        // Five idle inputs become, in this order, Send, Stop, Stopping, Hard Stop and Disconnect.
        // The indexes used in the checks below rely on that order.
        std::vector<SendControlInputs> inputs(5, idle);
        inputs[1].isRequestActive = true;
        inputs[2].isRequestActive = inputs[2].isStoppingRequest = true;
        inputs[3].isRequestActive = inputs[3].canHardStopRequest = true;
        inputs[4].isRequestActive = inputs[4].canHardStopRequest = inputs[4].isClientSession = true;
        for (const SendControlInputs& in : inputs) {
            auto* button = new SendControlButton(s.view(), strip);
            // This show() takes a state and is not the one of QWidget; the buttons become visible
            // with the root further down.
            button->show(sendControlState(in));
            layout->addWidget(button);
            buttons.push_back(button);
        }
        KORVELThemedRoot root(appearance, true, strip);
        root.resize(620, 60);
        root.show();
        QApplication::processEvents();
        saveGrab(root, "send-control-states");
        EXPECT_EQ(buttons[3]->text(), "Hard Stop");
        EXPECT_EQ(buttons[2]->isEnabled(), false);
        EXPECT_EQ(buttons[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Return));
        // The shortcut belongs to Send, so Ctrl+Return cannot stop a request that is running.
        EXPECT_TRUE(buttons[1]->shortcut().isEmpty());
        EXPECT_TRUE(buttons[3]->shortcut().isEmpty());

        // A live control: an empty draft leaves Send off and without its shortcut.
        s.view().setDraft("");
        // Made after the draft was emptied and given no state by hand, so what it shows comes from
        // the view.
        SendControlButton live(s.view());
        EXPECT_EQ(live.objectName(), "send-message");
        EXPECT_FALSE(live.isEnabled());
        EXPECT_TRUE(live.shortcut().isEmpty());
        s.view().setDraft("Hello");
        // The control works out its state again when it hears of a change, and the test sends that
        // notice itself. Enabled state and shortcut must then come back together.
        s.view().changes().notifyChanged();
        EXPECT_TRUE(live.isEnabled());
        EXPECT_EQ(live.shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Return));
        EXPECT_EQ(live.accessibleDescription(), "Sends the message and pending attachments using the selected context strategy");
    });
}

// The first block sees the send under way, with the preparing flag up and the old notice gone. The
// second sees it accepted, with the turn in the Session and the composer empty.
TEST(SessionSubmission, NoFilesSendsAtOnceAndAcceptanceClearsTheComposer) {
    SendFixture s;
    s.f.workspace.onMain([&] {
        s.view().setDraft("Hello");
        s.f.window->attachmentNotice.set(std::string("old notice"));
        // An exclusion for a random id, there only to show that an accepted send empties the
        // Session's set of exclusions.
        s.f.window->setAutomaticAttachmentExcluded(true, UUID::random(), s.f.session.id);
        s.view().submitCurrentRequest();
        // The flag is already up when submitCurrentRequest returns, even without files. As it
        // closes the send gate, a second press meanwhile does nothing.
        EXPECT_TRUE(s.view().state.isPreparingAttachmentsForSend);
        EXPECT_EQ(s.f.window->attachmentNotice(), std::nullopt);
    });
    s.f.workspace.onMain([&] {
        // With no files to send, no stored copy was checked.
        EXPECT_TRUE(s.f.imports->verified.empty());
        EXPECT_FALSE(s.view().state.isPreparingAttachmentsForSend);
        const KORVELSession* sent = s.model().findSession(s.f.session.id);
        ASSERT_NE(sent, nullptr);
        ASSERT_FALSE(sent->turns.empty());
        EXPECT_EQ(sent->turns.front().text, "Hello");
        EXPECT_EQ(s.view().draft(), "");
        EXPECT_TRUE(s.f.window->excludedAutomaticAttachmentIDs(s.f.session.id).empty());
    });
}

// Files are checked one by one in the order they travel, and the first failure ends the send. With
// the second of three missing, two are checked, the third is not, and no turn is made.
TEST(SessionSubmission, AFileThatFailsItsCheckStopsTheSendAndTheRestIsNotChecked) {
    SendFixture s;
    // Filled in the first block and read in the second, so both values are declared outside the
    // blocks.
    std::vector<KORVELAttachmentReference> order;
    std::string missingName;
    s.f.workspace.onMain([&] {
        std::vector<KORVELAcceptedAttachment> added{textAttachment("plan.txt"), textAttachment("notes.txt"), textAttachment("todo.txt")};
        // Distinct contents: files with one digest travel once.
        added[1].contentSHA256[0] = '1';
        added[2].contentSHA256[0] = '2';
        s.f.window->appendAttachments(added, s.f.session.id);
        // The second file in the order they travel has no stored copy.
        const std::vector<SessionWorkspaceViewModel::FileToSend> files = s.view().filesToSend();
        ASSERT_EQ(files.size(), 3u);
        // The file that fails is picked from filesToSend() and not from added, so the test does
        // not depend on how the view orders the files.
        s.f.imports->verifications[files[1].id()] = KORVELManagedAttachmentVerification{};  // missing
        missingName = files[1].attachment.displayName;
        for (const auto& file : files) order.push_back(KORVELAttachmentReference::transmittedReference(file.attachment));
        s.view().setDraft("Read these");
        s.view().submitCurrentRequest();
    });
    s.f.workspace.onMain([&] {
        ASSERT_EQ(s.f.imports->verified.size(), 2u);
        EXPECT_EQ(s.f.imports->verified[0].id, order[0].id);
        EXPECT_EQ(s.f.imports->verified[0].transmissionState, "stored");
        EXPECT_EQ(s.f.window->attachmentNotice(), missingName + " was not sent: Managed file is missing.");
        // The result of the first file is kept although the send failed; the third file has none,
        // as its turn never came.
        EXPECT_TRUE(s.view().state.attachmentVerifications.contains(order[0].id));
        EXPECT_FALSE(s.view().state.attachmentVerifications.contains(order[2].id));
        // The draft and all three files stay, those that would have passed included, so the user
        // can remove the bad file and send again.
        EXPECT_EQ(s.view().draft(), "Read these");
        EXPECT_EQ(s.f.window->pendingAttachments(s.f.session.id).size(), 3u);
        EXPECT_FALSE(s.view().state.isPreparingAttachmentsForSend);
        EXPECT_TRUE(s.model().findSession(s.f.session.id)->turns.empty());
    });
}

// The text is fixed when the send starts, the settings when the files have been checked. "Hello"
// goes out although the draft has become "Hello world", while the strategy chosen during the check
// is the one sent. The draft is cleared only if it is still the text that went out.
TEST(SessionSubmission, SettingsAreReadWhenSendingAndTextTypedMeanwhileIsKept) {
    SendFixture s;
    s.f.workspace.onMain([&] {
        s.f.window->appendAttachments({textAttachment("plan.txt")}, s.f.session.id);
        s.view().setDraft("Hello");
        // Runs while plan.txt is being checked, that is after the press and before the request is
        // made. Without a file there would be no check to hook into.
        s.f.imports->duringVerification = [&] {
            s.view().setDraft("Hello world");
            s.f.window->setContextStrategy(KORVELContextStrategy::fullContext, s.f.session.id);
        };
        s.view().submitCurrentRequest();
    });
    s.f.workspace.onMain([&] {
        const KORVELSession* sent = s.model().findSession(s.f.session.id);
        ASSERT_NE(sent, nullptr);
        ASSERT_FALSE(sent->turns.empty());
        EXPECT_EQ(sent->turns.front().text, "Hello");
        ASSERT_TRUE(sent->turns.front().requestSnapshot.has_value());
        EXPECT_EQ(sent->turns.front().requestSnapshot->contextStrategy, KORVELContextStrategy::fullContext);
        // What was typed while the file was checked stays for the next message.
        EXPECT_EQ(s.view().draft(), "Hello world");
        // The file has travelled with the message, so it is no longer pending even though the
        // changed draft stays.
        EXPECT_TRUE(s.f.window->pendingAttachments(s.f.session.id).empty());
    });
}

// Both parts open the gate at the press and spoil something during the file check, so the send has
// to be judged a second time before it goes out.
TEST(SessionSubmission, ARefusedSendKeepsEverythingAndACompanionChangeIsCaught) {
    SendFixture s;
    s.f.workspace.onMain([&] {
        s.view().setDraft("Hello");
        s.f.window->appendAttachments({textAttachment("plan.txt")}, s.f.session.id);
        // The model refuses once the file is checked: Private Mode came on meanwhile.
        s.f.imports->duringVerification = [&] { s.f.workspace.privateMode->enabled = true; };
        // The gate is still open here, as Private Mode comes on only within the check that this
        // call starts.
        s.view().submitCurrentRequest();
    });
    s.f.workspace.onMain([&] {
        // A refusal leaves the draft and the file alone and lowers the flag, so sending can be
        // tried again later.
        EXPECT_EQ(s.view().draft(), "Hello");
        EXPECT_EQ(s.f.window->pendingAttachments(s.f.session.id).size(), 1u);
        EXPECT_FALSE(s.view().state.isPreparingAttachmentsForSend);
    });

    SendFixture c(SessionWorkspaceViewModel::Presentation::companion);
    c.f.workspace.onMain([&] {
        c.own();
        CompanionPreferences& preferences = c.companion->preferences();
        preferences.setCharacter(KORVELCompanionCharacter::tarin);
        // Model choices are kept per character. This one is made for tarin and matches the
        // Session's target.
        preferences.setModelChoice(CompanionModelChoice::provider(c.connection.id, "gpt-lab"), KORVELCompanionCharacter::tarin);
        c.view().setDraft("Hello");
        c.f.window->appendAttachments({textAttachment("plan.txt")}, c.f.session.id);
        // Changing the character in the middle of the preparation also changes which model choice
        // applies, and the send must notice that.
        c.f.imports->duringVerification = [&] { preferences.setCharacter(KORVELCompanionCharacter::korvel); };
        c.view().submitCurrentRequest();
        // The companion is told of the preparation as well. It must be told of the end too,
        // because a preparation left open would keep the companion's gate closed.
        EXPECT_TRUE(c.companion->isPreparingAttachments());
    });
    c.f.workspace.onMain([&] {
        EXPECT_EQ(c.f.window->attachmentNotice(),
                  "The companion model or connection changed while preparing this message. Review the model in KORVEL\u2019s Model and "
                  "message options and send again.");
        EXPECT_FALSE(c.companion->isPreparingAttachments());
        EXPECT_TRUE(c.companion->attachmentPreparationSessions().empty());
        EXPECT_EQ(c.view().draft(), "Hello");
        // The preferences are shared settings, so the choice and the character are put back for
        // the tests that follow.
        c.companion->preferences().setModelChoice(std::nullopt, KORVELCompanionCharacter::tarin);
        c.companion->preferences().setCharacter(KORVELCompanionCharacter::oska);
    });
}

// In the workspace Return belongs to the text: it goes into the draft, and no turn is made.
TEST(SessionMessageEditor, ReturnKeepsALineBreakInTheWorkspaceAndAnArchivedSessionIsReadOnly) {
    SendFixture s;
    s.f.workspace.onMain([&] {
        TemporaryFolder folder;
        KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
        auto* editor = new SessionMessageEditor(s.view());
        KORVELThemedRoot root(appearance, true, editor);
        root.resize(520, 120);
        root.show();
        QApplication::processEvents();
        AttachmentAwareTextEditor* text = editor->editor();
        EXPECT_EQ(text->objectName(), "message-composer");
        EXPECT_EQ(text->accessibleName(), "Message KORVEL");
        EXPECT_EQ(text->accessibleDescription(),
                  "Enter the next request or drop supported files to attach them to the selected Session");
        text->setFocus();
        // Pressed in an empty editor, so the line break is the first character and the text typed
        // next follows it.
        QTest::keyClick(text, Qt::Key_Return);
        EXPECT_EQ(s.view().draft(), "\n");
        QTest::keyClicks(text, "Plan the week");
        EXPECT_EQ(s.view().draft(), "\nPlan the week");
        EXPECT_TRUE(s.model().findSession(s.f.session.id)->turns.empty());
        saveGrab(root, "message-editor");

        KORVELSession archived = s.f.session;
        archived.isArchived = true;
        // The accessible name follows the character of the Session, so for oska the editor is
        // called "Message NYLA".
        archived.companionCharacter = KORVELCompanionCharacter::oska;
        // The changed copy goes to the view model while the editor is on screen. The same editor
        // must turn read-only and lose its focus policy without being built again.
        s.f.update(archived);
        EXPECT_TRUE(text->isReadOnly());
        EXPECT_EQ(text->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(text->accessibleName(), "Message NYLA");
    });
}

// In the companion Return sends and Shift+Return breaks the line. The companion must own the
// Session first, or the gate would refuse the send.
TEST(SessionMessageEditor, CompanionReturnSendsAndVoiceMakesItReadOnly) {
    SendFixture s(SessionWorkspaceViewModel::Presentation::companion);
    s.f.workspace.onMain([&] {
        s.own();
        auto* editor = new SessionMessageEditor(s.view());
        // The editor is given no parent widget, so this pointer deletes it at the end of the
        // block.
        std::unique_ptr<QWidget> holder(editor);
        editor->show();
        QApplication::processEvents();
        AttachmentAwareTextEditor* text = editor->editor();
        text->setFocus();
        QTest::keyClicks(text, "Hi");
        QTest::keyClick(text, Qt::Key_Return, Qt::ShiftModifier);
        EXPECT_EQ(s.view().draft(), "Hi\n");
        QTest::keyClick(text, Qt::Key_Return);
        EXPECT_TRUE(s.view().state.isPreparingAttachmentsForSend);
    });
    // An empty draft shows that the send was accepted and not merely begun.
    s.f.workspace.onMain([&] { EXPECT_EQ(s.view().draft(), ""); });
}

// A refused import only sets a notice and hands nothing to the service. One that is refused
// because another is running leaves the running one alone.
TEST(SessionAttachmentImport, TheGateRefusesWithItsNoticesAndOneImportRunsAtATime) {
    SessionViewModelFixture f;
    const KORVELAcceptedAttachment accepted = textAttachment("plan.txt");
    f.imports->answer.accepted = {accepted};
    f.make();
    f.workspace.onMain([&] {
        SessionWorkspaceViewModel& view = *f.view;
        // Stands for stored data that did not load. It is turned on again before the next check,
        // so the following notice has its own cause.
        f.model().didLoadSessionStoreSuccessfully.set(false);
        view.importAttachmentURLs({"/tmp/plan.txt"}, f.session.id);
        EXPECT_EQ(f.window->attachmentNotice(), "Saved data is read-only until recovery is complete.");
        EXPECT_FALSE(view.state.isImportingAttachments);
        f.model().didLoadSessionStoreSuccessfully.set(true);
        view.importAttachmentURLs({}, f.session.id);
        EXPECT_EQ(f.window->attachmentNotice(), "KORVEL did not receive a readable file URL to attach.");
        EXPECT_FALSE(view.state.isImportingAttachments);

        // Two spellings of one path: "/tmp/./plan.txt" is the same file as "/tmp/plan.txt", so the
        // service receives a single path, as the second block checks.
        view.importAttachmentURLs({"/tmp/plan.txt", "/tmp/./plan.txt"}, f.session.id);
        EXPECT_TRUE(view.state.isImportingAttachments);
        // An import that starts takes the notice of the refused one away.
        EXPECT_EQ(f.window->attachmentNotice(), std::nullopt);
        view.importAttachmentURLs({"/tmp/more.txt"}, f.session.id);
        EXPECT_EQ(f.window->attachmentNotice(),
                  "KORVEL is already importing attachments. Wait for that import to finish, then drop the remaining files again.");
    });
    f.workspace.onMain([&] {
        // The first import ran to its end; the refused drop was not queued.
        EXPECT_EQ(f.imports->imports, (std::vector<std::vector<std::filesystem::path>>{{"/tmp/plan.txt"}}));
        EXPECT_FALSE(f.view->state.isImportingAttachments);
        ASSERT_EQ(f.window->pendingAttachments(f.session.id).size(), 1u);
        EXPECT_EQ(f.window->pendingAttachments(f.session.id)[0].id, accepted.id);
        EXPECT_TRUE(f.model().findSession(f.session.id)->attachments.size() == 1u);
        // The same file accepted again is not pending twice.
        f.view->importAttachmentURLs({"/tmp/plan.txt"}, f.session.id);
    });
    // The double answers with the very same attachment each time, and the second import leaves the
    // number of pending files at 1.
    f.workspace.onMain([&] { EXPECT_EQ(f.window->pendingAttachments(f.session.id).size(), 1u); });
}

// For media its model cannot take, a Client Session records the view's own message, while a Local
// one keeps the service's. The binary file was refused for another reason and keeps the service's
// text in the Client Session too.
TEST(SessionAttachmentImport, AClientSessionExplainsRefusedMediaInItsOwnWordsAndALocalOneKeepsTheServices) {
    KORVELRejectedAttachment audio{UUID::random(), "talk.m4a", KORVELAttachmentReason::modelModalityUnsupported, "The service's text."};
    KORVELRejectedAttachment binary{UUID::random(), "tool.bin", KORVELAttachmentReason::binaryContent, "Binary files are not supported."};
    SendFixture client;
    client.f.imports->answer.rejected = {audio, binary};
    client.f.workspace.onMain([&] { client.view().importAttachmentURLs({"/tmp/talk.m4a", "/tmp/tool.bin"}, client.f.session.id); });
    client.f.workspace.onMain([&] {
        const std::vector<KORVELRejectedAttachment>& recorded = client.model().findSession(client.f.session.id)->attachmentRejections;
        ASSERT_EQ(recorded.size(), 2u);
        // Compared with what the view says for this Session, not with fixed words. Only the
        // message is replaced; the reason stays as the service gave it.
        EXPECT_EQ(recorded[0].message, client.view().providerAttachmentAdmissionMessage(client.f.session.id));
        EXPECT_EQ(recorded[0].reason, KORVELAttachmentReason::modelModalityUnsupported);
        EXPECT_EQ(recorded[1].message, "Binary files are not supported.");
    });

    SessionViewModelFixture local;
    local.imports->answer.rejected = {audio};
    local.make();
    local.workspace.onMain([&] { local.view->importAttachmentURLs({"/tmp/talk.m4a"}, local.session.id); });
    local.workspace.onMain([&] {
        const std::vector<KORVELRejectedAttachment>& recorded = local.model().findSession(local.session.id)->attachmentRejections;
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].message, "The service's text.");
    });
}

// The import must not need the view that began it: its result goes to the window and the model
// under the Session's id.
TEST(SessionAttachmentImport, FilesLandInTheSessionTheyWereDroppedOnAfterTheViewIsGone) {
    SessionViewModelFixture f;
    const KORVELAcceptedAttachment accepted = textAttachment("plan.txt");
    f.imports->answer.accepted = {accepted};
    f.make();
    f.workspace.onMain([&] {
        f.view->importAttachmentURLs({"/tmp/plan.txt"}, f.session.id);
        // A switch to another Session destroys the view before the import ends.
        f.view.reset();
    });
    // f.view is empty from here on, so the result is read from the window and the model.
    f.workspace.onMain([&] {
        ASSERT_EQ(f.window->pendingAttachments(f.session.id).size(), 1u);
        EXPECT_EQ(f.model().findSession(f.session.id)->attachments.size(), 1u);
    });
}

// Id and revision must both match. Each of the other two rows gets one of them right, so a check
// of only one would let a row through.
TEST(SessionAttachmentImport, ScannedPDFsOnlyForThePinnedBrightArcModelAndRevision) {
    struct Case {
        const char* name;
        std::string id;
        std::string revision;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"pinned", std::string(RuntimeBrightArcRequest::modelID), RuntimeBrightArcRequest::revision(), true},
        {"other revision", std::string(RuntimeBrightArcRequest::modelID), "rev-other", false},
        {"other model", "CM-other", RuntimeBrightArcRequest::revision(), false},
    };
    for (const Case& c : cases) {
        SessionViewModelFixture f;
        // The model is installed and selected before f.make(), so the view is built on a Session
        // that already uses it.
        f.workspace.localModels->addInstalled(c.id, c.revision);
        f.session.selectedModelID = c.id;
        f.session.selectedModelRevision = c.revision;
        f.make();
        f.workspace.onMain([&] { f.view->importAttachmentURLs({"/tmp/scan.pdf"}, f.session.id); });
        // One import records one flag. Comparing the whole vector also catches an import that
        // never reached the service.
        f.workspace.onMain([&] { EXPECT_EQ(f.imports->scannedPDFAllowed, (std::vector<bool>{c.allowed})) << c.name; });
    }
}

// The send starts with the automatic mode, and visual is set while the file is checked. Visual is
// what has to reach the runtime, just as the context strategy is read late for a Client request.
TEST(SessionSubmission, ThePDFModeIsTheOneSetWhenTheFilesHaveBeenChecked) {
    // A Local Session on the model that reads PDFs itself: the mode shapes what the request says
    // of the PDF it carries.
    SessionViewModelFixture f;
    auto runtime = std::make_shared<ScriptedRuntimeServing>();
    // Set before f.make(). The scripted runtime records the media of its preflights, which is how
    // the test sees what the request carries.
    f.configure = [&](WorkspaceModel::Collaborators& c) { c.runtimeClient = runtime; };
    CuratedModel native = f.workspace.localModels->addInstalled(KORVELNativePDFPolicy::modelID, KORVELNativePDFPolicy::revision);
    native.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text, KORVELModelInputModality::document};
    // native is a copy, so its input kinds count only after it replaces the catalogue's last
    // entry, the one just added.
    f.workspace.localModels->catalogueValue->models.back() = native;
    f.session.selectedModelID = KORVELNativePDFPolicy::modelID;
    f.session.selectedModelRevision = KORVELNativePDFPolicy::revision;
    f.make();
    KORVELAcceptedAttachment report = textAttachment("report.pdf");
    // Ten pages, eight with searchable text, and pages 9 and 10 listed as the ones without: the
    // values have to agree with one another.
    report.format = KORVELAttachmentFormat::searchablePDF;
    report.byteCount = 4096;
    report.pageCount = 10;
    report.searchablePageCount = 8;
    report.pagesWithoutSearchableText = std::vector<std::int64_t>{9, 10};
    f.workspace.onMain([&] {
        FeatureCatalogue catalogue;
        catalogue.features = {implementedFeature(FeatureID::localInference, {"mlx"}), implementedFeature(FeatureID::providerLocalMLX, {"mlx"})};
        f.model().featureCatalogue.set(catalogue);
        f.model().buildProfile.set(TessaryDevelopmentBuildProfile{});
        f.model().runtimeStatus.set(RuntimeStatus::available);
        // With features, build profile and runtime status set the model must accept a send.
        // Otherwise the wait further down would be for a request that is never made.
        ASSERT_TRUE(f.model().canSend(f.session.id));
        f.window->appendAttachments({report}, f.session.id);
        f.window->setPDFProcessingMode(KORVELPDFProcessingMode::automatic, f.session.id);
        f.view->setDraft("Summarise");
        f.imports->duringVerification = [&] { f.window->setPDFProcessingMode(KORVELPDFProcessingMode::visual, f.session.id); };
        f.view->submitCurrentRequest();
    });
    // The request reaches the runtime with the PDF as the visual mode reads it.
    test::driveUntil(f.workspace.executor, [&] { return !runtime->preflightMedia.empty(); });
    f.workspace.onMain([&] {
        // On a failure the model's own error message is printed with the count, or nothing if it
        // has none.
        ASSERT_EQ(runtime->preflightMedia.size(), 1u) << f.model().errorMessage().value_or("");
        ASSERT_EQ(runtime->preflightMedia[0].size(), 1u);
        // If both modes gave the same reference, the next line would pass whichever mode had been
        // read.
        ASSERT_NE(report.nativePDFReference(KORVELPDFProcessingMode::visual), report.nativePDFReference(KORVELPDFProcessingMode::automatic));
        EXPECT_EQ(runtime->preflightMedia[0][0], *report.nativePDFReference(KORVELPDFProcessingMode::visual));
        EXPECT_EQ(f.view->draft(), "");
    });
}

// calls lists what the voice is told, in order. endReview stands in every row, because sending
// ends the review however the message was made. The rest needs a dictated message, the companion
// presentation and an enabled companion; setReplyReader and setReply come in only if replies are
// spoken.
TEST(SessionSubmission, ADictatedCompanionMessageHandsItsReplyToTheVoiceConversation) {
    using Presentation = SessionWorkspaceViewModel::Presentation;
    struct Case {
        const char* name;
        Presentation presentation;
        bool dictated;
        bool companionEnabled;
        bool speaks;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"spoken reply", Presentation::companion, true, true, true,
         {"endReview", "cancelAutomaticReply", "setReplyReader", "setReply", "observeReply"}},
        {"reply not spoken", Presentation::companion, true, true, false, {"endReview", "cancelAutomaticReply", "observeReply"}},
        {"companion off", Presentation::companion, true, false, true, {"endReview"}},
        {"typed, not dictated", Presentation::companion, false, true, true, {"endReview"}},
        {"workspace", Presentation::workspace, true, true, true, {"endReview"}},
    };
    for (const Case& c : cases) {
        SendFixture s(c.presentation);
        const UUID profile = UUID::random();
        RecordingVoice& voice = s.companion->recordingVoice;
        s.f.workspace.onMain([&] {
            // The workspace presentation with a companion state still ends the review.
            if (c.presentation == Presentation::workspace) {
                // The fixture made this view without a companion state, so it is replaced by one
                // that has it, with the presentation left at its default. s.view() looks the view
                // up at each call, so the calls below reach the new one.
                SessionWorkspaceViewModel::Given given;
                given.companionState = s.companion.get();
                s.f.view = std::make_unique<SessionWorkspaceViewModel>(s.model(), *s.f.window, s.f.session, s.f.workspace.defaults, given);
            }
            s.own();
            CompanionPreferences& preferences = s.companion->preferences();
            preferences.setEnabled(c.companionEnabled);
            preferences.setSpeaksVoiceReplies(c.speaks, preferences.character());
            preferences.setVoiceProfileID(profile, preferences.character());
            // A message counts as dictated when the voice holds a review for this Session and this
            // character; without these two values it counts as typed.
            if (c.dictated) {
                voice.reviewSession = s.f.session.id;
                voice.reviewedCharacter = preferences.character();
            }
            s.view().setDraft("What is on today?");
            s.view().submitCurrentRequest();
        });
        s.f.workspace.onMain([&] {
            EXPECT_EQ(s.view().draft(), "") << c.name;
            EXPECT_EQ(voice.calls, c.calls) << c.name;
            EXPECT_FALSE(voice.reviewSession.has_value()) << c.name;
            const KORVELSession* sent = s.model().findSession(s.f.session.id);
            ASSERT_NE(sent, nullptr);
            ASSERT_FALSE(sent->turns.empty()) << c.name;
            // Leaves out the rows that expect endReview alone, in which no reply is handed over.
            if (c.speaks && c.calls.size() > 1) {
                ASSERT_TRUE(voice.pendingReply.has_value()) << c.name;
                EXPECT_EQ(voice.pendingReply->sessionID, s.f.session.id);
                // The reply is tied to its request by id: the active one while it runs, or that of
                // the sent turn if it has already ended.
                const std::optional<UUID> active = s.model().companionActiveRequestID(s.f.session.id);
                EXPECT_EQ(voice.pendingReply->requestID, active.value_or(sent->turns.front().requestID));
                EXPECT_EQ(voice.pendingReply->voiceProfileID, profile);
                // The reply has only been handed over, so its reading has not started and it has
                // no source yet.
                EXPECT_FALSE(voice.pendingReply->started);
                EXPECT_EQ(voice.pendingReply->sourceID, std::nullopt);
            }
            if (!voice.observations.empty()) {
                ASSERT_TRUE(voice.observations[0].session.has_value());
                EXPECT_EQ(voice.observations[0].session->id, s.f.session.id);
                EXPECT_TRUE(voice.observations[0].isVisible);
                EXPECT_EQ(voice.observations[0].readerEnabled, s.model().featureEnabled(FeatureID::sessionReader, {}));
            }
            // The shared settings go back to their defaults for the next case.
            CompanionPreferences& preferences = s.companion->preferences();
            preferences.setEnabled(false);
            preferences.setSpeaksVoiceReplies(true, preferences.character());
            preferences.setVoiceProfileID(std::nullopt, preferences.character());
        });
    }
}

// The dictated words are merged for display only. The stored draft changes through the test's own
// setDraft calls and nothing else, so a capture that ends without a commit leaves no trace.
TEST(SessionMessageEditor, ADictationShowsMergedAndReadOnlyWhileTheDraftStaysAsItWas) {
    SendFixture s(SessionWorkspaceViewModel::Presentation::companion);
    s.f.workspace.onMain([&] {
        s.own();
        RecordingVoice& voice = s.companion->recordingVoice;
        auto* editor = new SessionMessageEditor(s.view());
        std::unique_ptr<QWidget> holder(editor);
        editor->show();
        s.view().setDraft("Plan");
        // The capture below is given the context the companion reports now. The words show only
        // while the two still fit; another Session or character brings back the plain draft.
        const std::optional<CompanionVoiceConversation::Context> context = s.companion->voiceContext(s.model());
        ASSERT_TRUE(context.has_value());
        EXPECT_EQ(context->sessionID, s.f.session.id);
        EXPECT_EQ(context->providerTarget, s.f.session.providerTarget);
        EXPECT_EQ(context->localeIdentifier, "en-US");
        // The third value is the draft the capture began with. It has to equal the current draft
        // for the merged text to show, which is why "Plan!" is shown unmerged further down.
        voice.held = CompanionVoiceConversation::Capture{UUID::random(), *context, "Plan", std::nullopt};
        voice.transcript = "  the week ";
        s.view().changes().notifyChanged();
        // The transcript "  the week " loses its outer spaces and goes on a line of its own below
        // "Plan".
        EXPECT_EQ(s.view().displayedComposerDraft(), "Plan\nthe week");
        EXPECT_EQ(editor->editor()->toPlainText(), "Plan\nthe week");
        // Typing now would make the draft differ from the one the capture began with, and the
        // dictated words would vanish from the editor.
        EXPECT_TRUE(editor->editor()->isReadOnly());
        EXPECT_EQ(s.view().draft(), "Plan");

        // What was heard before an interruption is what shows.
        voice.held->interruptedTranscript = "the month";
        EXPECT_EQ(s.view().displayedComposerDraft(), "Plan\nthe month");
        // Another draft, another Session, another character or a running conversation: the draft.
        s.view().setDraft("Plan!");
        EXPECT_EQ(s.view().displayedComposerDraft(), "Plan!");
        // Each value is put back before the next is changed, so each return to the plain draft has
        // one cause.
        s.view().setDraft("Plan");
        voice.held->context.sessionID = UUID::random();
        EXPECT_EQ(s.view().displayedComposerDraft(), "Plan");
        voice.held->context = *context;
        s.companion->preferences().setCharacter(KORVELCompanionCharacter::tarin);
        EXPECT_EQ(s.view().displayedComposerDraft(), "Plan");
        s.companion->preferences().setCharacter(KORVELCompanionCharacter::oska);
        voice.active = true;
        EXPECT_EQ(s.view().displayedComposerDraft(), "Plan");
        voice.active = false;
        // The window showing another Session: no context, the draft.
        s.companion->windowSession = UUID::random();
        EXPECT_EQ(s.view().displayedComposerDraft(), "Plan");
        s.companion->windowSession = s.f.session.id;

        // The capture ends without committing: the unchanged draft, editable again.
        voice.held.reset();
        // The editor takes up the new state on this notice. displayedComposerDraft() works its
        // answer out at each call, so the checks above needed none.
        s.view().changes().notifyChanged();
        EXPECT_EQ(editor->editor()->toPlainText(), "Plan");
        EXPECT_FALSE(editor->editor()->isReadOnly());
    });
}

// The transcript is trimmed at both ends and then appended, with a line break only if the draft
// does not already end in white space: "Plan" gives two lines, "Plan " stays on one, and a
// no-break space counts as white space too. A blank transcript leaves the draft as it was, and an
// empty draft gets no break.
TEST(SessionMessageEditor, ADictatedTranscriptJoinsTheDraftOnItsOwnLine) {
    struct Case {
        std::string draft, transcript, merged;
    };
    const std::vector<Case> cases{
        {"", "  hello ", "hello"},
        {"Plan", "the week", "Plan\nthe week"},
        {"Plan ", "the week", "Plan the week"},
        {"Plan\n", "the week\n", "Plan\nthe week"},
        {"Plan\u00A0", "the week", "Plan\u00A0the week"},
        {"Plan", " \n ", "Plan"},
        {"   ", "hi", "   hi"},
    };
    for (const Case& c : cases) EXPECT_EQ(mergeDictatedTranscript(c.draft, c.transcript), c.merged) << c.draft << "|" << c.transcript;
}

// Accepted files are offered only once the Session that lists them has been saved. When saving
// fails, plan.txt appears neither as pending nor among the attachments, while the rejection of
// tool.bin is still recorded and the error is reported.
TEST(SessionAttachmentImport, AFailingDurableAppendRecordsTheRejectionsAndOffersNoFile) {
    SessionViewModelFixture f;
    const KORVELRejectedAttachment refused{UUID::random(), "tool.bin", KORVELAttachmentReason::binaryContent, "Binary files are not supported."};
    f.imports->answer.accepted = {textAttachment("plan.txt")};
    f.imports->answer.rejected = {refused};
    f.make();
    f.workspace.repository->failure = [](const std::string& call) -> std::exception_ptr {
        // rfind with position 0 can match only at the start, so this tests for a prefix. Calls
        // with another name get nullptr and do not fail.
        if (call.rfind("save session", 0) == 0) return std::make_exception_ptr(MessageError("The disk is full."));
        return nullptr;
    };
    f.workspace.onMain([&] { f.view->importAttachmentURLs({"/tmp/plan.txt", "/tmp/tool.bin"}, f.session.id); });
    f.workspace.onMain([&] {
        EXPECT_TRUE(f.window->pendingAttachments(f.session.id).empty());
        // The flag has to come down on this path as well, or later imports would be refused as if
        // this one were still running.
        EXPECT_FALSE(f.view->state.isImportingAttachments);
        const KORVELSession* held = f.model().findSession(f.session.id);
        ASSERT_NE(held, nullptr);
        EXPECT_TRUE(held->attachments.empty());
        ASSERT_EQ(held->attachmentRejections.size(), 1u);
        EXPECT_EQ(held->attachmentRejections[0].id, refused.id);
        EXPECT_TRUE(f.model().errorMessage().has_value());
    });
}

// Measures pixels because a control can be enabled and still be painted in the disabled colour.
// Both directions are tried, from empty to typed and from a draft to cleared, since a control
// might get its colours right only in the state it was built in.
TEST(SessionSendControl, TheLabelAndIconFollowTheEnabledStateInEverySkinAndInTheCompanion) {
    for (const KORVELInterfaceSkin skin : allInterfaceSkins) {
        const std::string name(rawValueOf(skin));
        SendFixture s;
        s.f.workspace.onMain([&] {
            // The defaults file lies in a folder of its own, so the skin set here does not reach
            // another test. The folder is declared before the appearance that uses it and so
            // outlives it.
            TemporaryFolder folder;
            KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
            // Set before the view and its root are made, so they are built in this skin and not
            // changed over to it.
            appearance.setInterfaceSkin(skin);
            // Built with an empty draft, then typed into.
            auto* view = new SessionWorkspaceView(s.model(), *s.f.window, s.f.session, s.f.workspace.defaults, s.f.given);
            auto root = std::make_unique<KORVELThemedRoot>(appearance, true, view);
            root->resize(900, 620);
            root->show();
            pump();
            auto* send = view->findChild<SendControlButton*>();
            ASSERT_NE(send, nullptr);
            ASSERT_FALSE(send->isEnabled());
            expectInk(*send, *root, false, name + " built empty");
            saveGrab(*send, "send-control-" + name + "-empty");
            auto* editor = view->findChild<AttachmentAwareTextEditor*>();
            ASSERT_NE(editor, nullptr);
            editor->setFocus();
            // Goes through the keyboard, so the colours must follow the same chain as for a user:
            // key, draft, gate, control.
            QTest::keyClicks(editor, "Hello");
            pump();
            ASSERT_TRUE(send->isEnabled()) << name;
            expectInk(*send, *root, true, name + " typed into");
            saveGrab(*send, "send-control-" + name + "-typed");
            // Ends the first picture's widgets. view, send and editor are all assigned again below
            // and must not be used in between.
            root.reset();

            // Built with a draft, then cleared.
            s.f.window->setDraft("Hello", s.f.session.id);
            view = new SessionWorkspaceView(s.model(), *s.f.window, s.f.session, s.f.workspace.defaults, s.f.given);
            root = std::make_unique<KORVELThemedRoot>(appearance, true, view);
            root->resize(900, 620);
            root->show();
            pump();
            send = view->findChild<SendControlButton*>();
            ASSERT_TRUE(send->isEnabled()) << name;
            expectInk(*send, *root, true, name + " built with a draft");
            editor = view->findChild<AttachmentAwareTextEditor*>();
            editor->setFocus();
            editor->selectAll();
            // Clears the text through the editor as well, so here the control goes from enabled to
            // disabled while it is on screen.
            QTest::keyClick(editor, Qt::Key_Backspace);
            pump();
            ASSERT_FALSE(send->isEnabled()) << name;
            expectInk(*send, *root, false, name + " cleared");
            saveGrab(*send, "send-control-" + name + "-cleared");
            root.reset();
            s.f.window->setDraft("", s.f.session.id);
        });

        // The companion's send control: shown once there is a draft, enabled, then held back. Its
        // Session targets the Client model, which the workspace model may send to.
        SendFixture c(SessionWorkspaceViewModel::Presentation::companion);
        c.f.workspace.onMain([&] {
            c.own();
            // Ownership, presentation, expansion and the composer are arranged before the surface
            // is built, so it starts out with its input bar in use.
            c.companion->ownedSession = c.f.session.id;
            c.companion->beginPresentation(c.model());
            c.companion->setExpanded(true);
            c.companion->setComposerVisible(true);
            TemporaryFolder folder;
            KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
            appearance.setInterfaceSkin(skin);
            auto* surface = new CompanionSurface(c.view());
            KORVELThemedRoot root(appearance, true, surface);
            root.resize(440, 560);
            root.show();
            pump();
            SendControlButton* send = surface->inputBar()->sendControl();
            AttachmentAwareTextEditor* editor = surface->inputBar()->editor()->editor();
            editor->setFocus();
            QTest::keyClicks(editor, "Hi");
            pump();
            ASSERT_TRUE(send->isVisible()) << name;
            ASSERT_TRUE(send->isEnabled()) << name;
            expectInk(*send, root, true, name + " companion typed into");
            saveGrab(*send, "companion-send-control-" + name + "-typed");
            // Closes the gate while "Hi" is still in the composer, so the disabled state comes
            // from the model check and not from a blank draft. The flag is set directly on the
            // double, hence the notice by hand on the next line.
            c.companion->companionModelApplied = false;
            c.view().changes().notifyChanged();
            pump();
            ASSERT_FALSE(send->isEnabled()) << name;
            expectInk(*send, root, false, name + " companion held back");
            saveGrab(*send, "companion-send-control-" + name + "-held");
        });
    }
}
