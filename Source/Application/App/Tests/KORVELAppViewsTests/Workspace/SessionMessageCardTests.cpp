/*
 * Checks the texts of a message card and the card widget that shows them. The first three tests
 * call plain functions with a turn or a number and compare the strings that come back. The others
 * bind turns to a SessionMessageCard and find its parts by accessor, object name or label text.
 * The card tests put their turns into fixture.session before fixture.make() and touch widgets only
 * inside onMain. Expected strings are English and times are UTC, so the test that changes the
 * default time zone and locale sets both back before it goes on.
 */
#include <gtest/gtest.h>

#include <unicode/timezone.h>

#include <memory>

#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QRegularExpression>

#include "Support/Artifacts.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/MessageControlRow.h"
#include "Views/Workspace/SessionMessageCard.h"
#include "Views/Workspace/TranscriptTextBlock.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Workspace/TranscriptTestSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Gives a turn the snapshot and segments of a reply with reasoning, the reasoning before the
// answer. An empty string adds no segment: ("pondering", "") leaves one reasoning segment and an
// empty text. The turn comes in by value, so the caller's own is not changed.
KORVELTurn withReasoning(KORVELTurn turn, const std::string& reasoning, const std::string& answer) {
    KORVELReasoningPresentationSnapshot presentation;
    presentation.enabled = true;
    turn.reasoningPresentation = presentation;
    std::vector<KORVELReasoningSegment> segments;
    if (!reasoning.empty()) segments.push_back({KORVELReasoningSegmentKind::reasoning, reasoning});
    if (!answer.empty()) segments.push_back({KORVELReasoningSegmentKind::answer, answer});
    turn.reasoningSegments = segments;
    // The answer is also the turn's text, so the segments and the text agree.
    turn.text = answer;
    return turn;
}

// Searches all descendants, but not root itself, and compares the whole text: a label that merely
// contains the words does not count. Callers compare the result with nullptr, which means no such
// label.
QLabel* labelWithText(QWidget& root, const QString& text) {
    for (QLabel* label : root.findChildren<QLabel*>()) {
        if (label->text() == text) return label;
    }
    return nullptr;
}

}  // namespace

// The placeholder depends on what has arrived: nothing gives "Thinking…", reasoning alone gives
// "Waiting for final answer…", and a single answer character replaces both. A turn that ended
// empty shows an empty string, whichever way it ended.
TEST(SessionMessageTexts, DisplayedTextShowsPlaceholdersOnlyWhileAReplyStreamsWithoutAnswer) {
    const KORVELTurn user = userTurn("question");
    struct Case {
        const char* name;
        KORVELTurn turn;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"streaming, nothing yet", replyTo(user, "", KORVELTurnState::streaming), "Thinking\u2026"},
        {"streaming, reasoning only", withReasoning(replyTo(user, "", KORVELTurnState::streaming), "pondering", ""),
         "Waiting for final answer\u2026"},
        {"streaming, first answer character", withReasoning(replyTo(user, "", KORVELTurnState::streaming), "pondering", "H"), "H"},
        {"completed, empty", replyTo(user, "", KORVELTurnState::completed), ""},
        {"cancelled, empty", replyTo(user, "", KORVELTurnState::cancelled), ""},
        {"failed, empty", replyTo(user, "", KORVELTurnState::failed), ""},
        {"markup stays text", replyTo(user, "<b>x</b>"), "<b>x</b>"},
    };
    for (const Case& c : cases) {
        // Puts the case's name into a failure message, since all rows fail on the same EXPECT
        // line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(displayedMessageText(c.turn), c.shown);
    }
}

// The unit is chosen before rounding: 0.9996 s is below one second, so it becomes "1,000 ms" and
// not "1.0 sec". Half a millisecond rounds up to "1 ms", and 83.27 s to "83.3 sec". Thousands are
// grouped with a comma in both units.
TEST(SessionMessageTexts, DurationsInMillisecondsBelowASecondAndTenthsFromOneUp) {
    const std::vector<std::pair<double, std::string>> cases{
        {0.25, "250 ms"}, {0.9996, "1,000 ms"}, {0.0005, "1 ms"}, {1, "1.0 sec"}, {83.27, "83.3 sec"}, {4000, "4,000.0 sec"}};
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(localizedMessageDuration(seconds), text);
    }
}

// The way goes from the turn through resolve() to a presentation, and both label functions take
// that presentation and not the turn.
TEST(SessionMessageTexts, ModelAndTimingLabelsForModelAndAppInformationTurns) {
    KORVELTurn reply = replyTo(userTurn("q"), "answer");
    SessionMessagePresentation presentation = SessionMessagePresentation::resolve(reply, nullptr, std::nullopt);
    const MessageModelLabel model = messageModelLabel(presentation);
    EXPECT_EQ(model.text, "model-a");
    EXPECT_EQ(model.symbol, "shippingbox");
    EXPECT_EQ(model.help, "Exact model: model-a @ rev-a");
    EXPECT_EQ(model.accessibilityLabel, "Model model-a");
    const MessageTimingLabel timing = messageTimingLabel(presentation);
    // The stamp comes from the same formatter the label uses, so the next lines check how the
    // label is put together. The form of the stamp itself is checked with fixed strings further
    // down.
    const std::string stamp = localizedMessageTimestamp(*reply.completedAt);
    EXPECT_EQ(timing.text, "Completed " + stamp + " \u00B7 Duration 2.5 sec");
    EXPECT_EQ(timing.help, "Completed " + reply.completedAt->iso8601());

    // Medium date and medium time in en_US, as in "Jan 1, 2001, 1:23:20 AM" (UTC in tests).
    EXPECT_EQ(localizedMessageTimestamp(Date{5000}), "Jan 1, 2001, 1:23:20\u202FAM");
    // The format is kept between calls, yet follows a change of the time zone and of the locale.
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    // adoptDefault takes over the zone it is given, while setDefault below copies its argument, so
    // the saved zone stays with its unique_ptr. 5000 s are 1 h 23 min 20 s after the start of
    // 2001; Berlin is an hour ahead of UTC in January, hence 2:23:20.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
    EXPECT_EQ(localizedMessageTimestamp(Date{5000}), "Jan 1, 2001, 2:23:20\u202FAM");
    // Back in the first zone the hour must be 1 again; a format still kept for Berlin would say 2.
    icu::TimeZone::setDefault(*zone);
    EXPECT_EQ(localizedMessageTimestamp(Date{5000}), "Jan 1, 2001, 1:23:20\u202FAM");
    // A default-made QLocale takes on the current default, so this saves the locale to return to.
    const QLocale locale;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(localizedMessageTimestamp(Date{5000}), "01.01.2001, 01:23:20");
    QLocale::setDefault(locale);
    EXPECT_EQ(localizedMessageTimestamp(Date{5000}), "Jan 1, 2001, 1:23:20\u202FAM");

    // Differs from the reply above in its origin alone, so the other symbol and wording can only
    // come from the origin.
    KORVELTurn information = reply;
    information.origin = KORVELTurnOrigin::appModelDisclosure;
    const MessageModelLabel app = messageModelLabel(SessionMessagePresentation::resolve(information, nullptr, std::nullopt));
    EXPECT_EQ(app.text, "Selected model \u00B7 model-a");
    EXPECT_EQ(app.symbol, "info.circle");
    EXPECT_EQ(app.help, "KORVEL app information from the selected model configuration; no inference request was sent.");
    EXPECT_EQ(app.accessibilityLabel, "App information. Selected model model-a. No model request sent.");

    // A user turn's line carries just the time it was created. The whole text is compared, so a
    // duration after it would fail.
    const KORVELTurn user = userTurn("q");
    const MessageTimingLabel sent = messageTimingLabel(SessionMessagePresentation::resolve(user, nullptr, std::nullopt));
    EXPECT_EQ(sent.text, "Sent " + localizedMessageTimestamp(user.createdAt));
}

// The user turn and its reply get the same snapshot with a fallback model. The line missing from
// the user card is therefore due to the role, not to missing data.
TEST(SessionMessageCard, ShowsEachElementOnlyUnderItsCondition) {
    SessionViewModelFixture fixture;
    KORVELTurn user = userTurn("<b>x</b>");
    KORVELRequestSnapshot snapshot;
    snapshot.fallbackFromModelID = "model-big";
    user.requestSnapshot = snapshot;
    KORVELTurn reply = replyTo(user, "answer");
    reply.requestSnapshot = snapshot;
    KORVELTurn information = replyTo(userTurn("who are you"), "I am KORVEL.");
    information.origin = KORVELTurnOrigin::appModelDisclosure;
    fixture.session.turns = {user, reply, information};
    fixture.make();
    // The cards are locals of this lambda, so they are gone before the fixture whose view they
    // were built from.
    fixture.workspace.onMain([&] {
        SessionMessageCard userCard(*fixture.view);
        userCard.bind(user);
        EXPECT_EQ(userCard.objectName().toStdString(), "session-turn-" + messageSourceID(user.id));
        EXPECT_EQ(userCard.roleLabel()->text(), "You");
        EXPECT_EQ(userCard.messageText()->text(), "<b>x</b>");
        // Matches the prefix alone, so a fallback line for any request id would be found.
        EXPECT_EQ(userCard.findChildren<QWidget*>(QRegularExpression("^fallback-response-")).size(), 0u);
        EXPECT_EQ(userCard.findChild<QWidget*>("turn-attachments"), nullptr);
        EXPECT_EQ(userCard.findChild<QWidget*>("app-model-disclosure-" + QString::fromStdString(messageSourceID(user.id))), nullptr);
        // A user card carries its controls in the header, an assistant card in its footer.
        EXPECT_NE(userCard.controlRow()->parentWidget()->objectName().toStdString(), "response-footer-" + messageSourceID(user.id));

        SessionMessageCard replyCard(*fixture.view);
        replyCard.bind(reply);
        EXPECT_EQ(replyCard.roleLabel()->text(), "KORVEL");
        // The fallback line is named after the request id, the footer after the turn's own id; the
        // two must not be swapped.
        const QString fallbackID = QString::fromStdString("fallback-response-" + messageSourceID(reply.requestID));
        QWidget* fallback = replyCard.findChild<QWidget*>(fallbackID);
        // Returns from the lambda on failure, which keeps the next line from dereferencing a null
        // pointer.
        ASSERT_NE(fallback, nullptr);
        EXPECT_NE(labelWithText(*fallback, "Fallback response \u00B7 requested model-big"), nullptr);
        EXPECT_EQ(replyCard.controlRow()->parentWidget()->objectName().toStdString(), "response-footer-" + messageSourceID(reply.id));
        // The help sits on the widget around the label, so the tooltip is read from the parent.
        EXPECT_EQ(replyCard.modelLabel()->parentWidget()->toolTip(), "Exact model: model-a @ rev-a");

        SessionMessageCard informationCard(*fixture.view);
        informationCard.bind(information);
        QWidget* disclosure =
            informationCard.findChild<QWidget*>("app-model-disclosure-" + QString::fromStdString(messageSourceID(information.id)));
        ASSERT_NE(disclosure, nullptr);
        EXPECT_NE(labelWithText(*disclosure, "App information \u00B7 No model request sent"), nullptr);
        EXPECT_EQ(informationCard.modelLabel()->text(), "Selected model \u00B7 model-a");
    });
}

// Height depends on width here: the metadata lies side by side at 700 pixels and is stacked at
// 200, so the narrow card has to come out taller.
TEST(SessionMessageCard, AttachmentChipsAndStackedMetadataOnANarrowCard) {
    SessionViewModelFixture fixture;
    KORVELTurn user = userTurn("see attached");
    KORVELRequestSnapshot snapshot;
    KORVELAttachmentReference reference;
    reference.id = UUID::random();
    reference.displayName = "notes.txt";
    snapshot.attachmentReferences = {reference};
    user.requestSnapshot = snapshot;
    fixture.session.turns = {user};
    fixture.make();
    fixture.workspace.onMain([&] {
        SessionMessageCard card(*fixture.view);
        card.bind(user);
        QWidget* chips = card.findChild<QWidget*>("turn-attachments");
        ASSERT_NE(chips, nullptr);
        EXPECT_NE(labelWithText(*chips, "notes.txt"), nullptr);
        card.resize(700, card.heightForWidth(700));
        card.show();
        // Qt posts layout requests as events, so they are processed before the stacked state is
        // read.
        QCoreApplication::processEvents();
        EXPECT_FALSE(card.metadataStacked());
        const int wide = card.heightForWidth(700);
        card.resize(200, card.heightForWidth(200));
        QCoreApplication::processEvents();
        EXPECT_TRUE(card.metadataStacked());
        EXPECT_GT(card.heightForWidth(200), wide);
    });
}

// When a streaming reply stops, its timing line grows ("Stopped … · Duration …"): one turn of the
// event loop later the label is as wide as its text, side by side with the model and stacked.
TEST(SessionMessageCard, TheTimingLineLaysOutAgainWhenItsTextGrows) {
    SessionViewModelFixture fixture;
    const KORVELTurn user = userTurn("How long is the crossing?");
    const KORVELTurn streaming = replyTo(user, "About an hour", KORVELTurnState::streaming);
    // The same turn with an end 12.6 s after its creation, which is where "Duration 12.6 sec"
    // below comes from.
    KORVELTurn stopped = streaming;
    stopped.state = KORVELTurnState::cancelled;
    stopped.completedAt = streaming.createdAt.addingSeconds(12.6);
    fixture.session.turns = {user, streaming};
    fixture.make();
    fixture.workspace.onMain([&] {
        // The widths at which the stopped line fits beside the model, and alone on its line.
        SessionMessageCard probe(*fixture.view);
        // Bound to the stopped turn, since the widths needed are those of the longer, final line.
        probe.bind(stopped);
        probe.resize(1000, probe.heightForWidth(1000));
        probe.show();
        QCoreApplication::processEvents();
        // What the card keeps around its metadata. If the metadata's parent came out 960 wide in a
        // card of 1000, margins would be 40.
        const int margins = 1000 - probe.timingLabel()->parentWidget()->width();
        // Size hints and not widths: at 1000 pixels a widget may have been given more room than
        // its text needs.
        const int model = probe.modelLabel()->parentWidget()->sizeHint().width();
        const int line = probe.timingLabel()->sizeHint().width();
        struct Case {
            int width;
            bool stacked;
            const char* picture;
        };
        for (const Case& c : {Case{margins + model + 10 + line + 40, false, "message-card-stopped-side-by-side"},
                              Case{margins + line + 4, true, "message-card-stopped-stacked"}}) {
            SCOPED_TRACE(c.picture);
            // A new card for each width, so the text grows from the short streaming line both
            // times.
            SessionMessageCard card(*fixture.view);
            card.bind(streaming);
            card.resize(c.width, card.heightForWidth(c.width));
            card.show();
            QCoreApplication::processEvents();
            QLabel* timing = card.timingLabel();
            const QString before = timing->text();
            card.bind(stopped);
            // No resize comes between the bind and the checks, so the label must get its new width
            // from the change of text alone.
            QCoreApplication::processEvents();
            EXPECT_NE(timing->text(), before);
            EXPECT_TRUE(timing->text().startsWith("Stopped ")) << timing->text().toStdString();
            EXPECT_TRUE(timing->text().endsWith(" \u00B7 Duration 12.6 sec")) << timing->text().toStdString();
            // Wide enough for its whole text, and by the check of the right edge below not
            // reaching out of its parent either.
            EXPECT_GE(timing->width(), timing->sizeHint().width());
            EXPECT_EQ(card.metadataStacked(), c.stacked);
            EXPECT_LE(timing->geometry().right(), timing->parentWidget()->width());
            saveGrab(card, c.picture);
        }
    });
}
