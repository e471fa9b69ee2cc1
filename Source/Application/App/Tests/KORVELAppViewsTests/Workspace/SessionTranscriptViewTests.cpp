/*
 * Exercises the session transcript in themed Qt windows and checks which rows are measured, where
 * cards sit, what takes the focus and when the view follows new content. Transcript tests fill a
 * fixture session with turns, call make(), then work inside onMain blocks: they open a window over
 * the view model and call synchronize() to bring model changes into the rows. After that they
 * scroll, resize, press keys or edit the model, and compare the scroll bar, row geometry and live
 * cards. Work the transcript puts off is checked in a later onMain block, so windows needed there
 * are kept outside the blocks. Two tests, on request progress and on the model status line, need
 * no transcript.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/MessageControlRow.h"
#include "Views/Workspace/PendingSubmissionCards.h"
#include "Views/Workspace/RuntimeRequestProgressView.h"
#include "Views/Workspace/SessionMessageCard.h"
#include "Views/Workspace/TranscriptTextBlock.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Views/Workspace/SessionModelStatusText.h"
#include "Views/Workspace/SessionTranscriptView.h"
#include "Views/Workspace/TranscriptEmptyState.h"
#include "Workspace/TranscriptTestSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The sentence count sets the length, and so the height of the card; the index makes the text of
// different exchanges differ. Zero sentences give an empty string.
std::string paragraph(int index, int sentences) {
    std::string text;
    for (int at = 0; at < sentences; ++at) {
        text += "Turn " + std::to_string(index) + " says something about the weather and the sea, sentence " + std::to_string(at) + ". ";
    }
    return text;
}

// Gives two turns per exchange, so a user turn sits at each even index and its reply at the odd
// index after it: turns[150] is the user turn of exchange 75 and turns[151] its reply. Tests rely
// on this parity and on the count, 150 exchanges being 300 rows.
std::vector<KORVELTurn> conversation(int exchanges) {
    std::vector<KORVELTurn> turns;
    for (int index = 0; index < exchanges; ++index) {
        KORVELTurn user = userTurn(paragraph(index, 1), Date{5000.0 + index * 10});
        turns.push_back(user);
        // Replies run from two to six sentences, so neighbouring rows differ in height and a
        // layout that assumed equal rows would be caught. Exchange 7, for example, gets 2 + 7 % 5
        // = 4 sentences.
        turns.push_back(replyTo(user, paragraph(index, 2 + index % 5)));
    }
    return turns;
}

// A themed window holding a transcript over the fixture's view model.
struct TranscriptWindow {
    // Members are destroyed in reverse order of declaration: the root widget goes first, then the
    // appearance coordinator it was given, and last the folder that holds defaults.json.
    // Reordering them would leave the widgets with a dead coordinator.
    TemporaryFolder folder;
    KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
    // Not owned through this pointer: the transcript is a Qt child of the content widget and lives
    // as long as that does.
    SessionTranscriptView* transcript = nullptr;
    std::unique_ptr<KORVELThemedRoot> root;

    // Builds and shows the window but does not synchronize the transcript, so a test must call
    // synchronize() itself before it looks at rows. The view model is taken by reference and has
    // to outlive the window.
    TranscriptWindow(SessionWorkspaceViewModel& view, QSize size) {
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        // Without margins the transcript gets the whole content area, which lets tests use the
        // window height as a bound for the viewport height.
        layout->setContentsMargins(0, 0, 0, 0);
        root = std::make_unique<KORVELThemedRoot>(appearance, true, content);
        transcript = new SessionTranscriptView(view, content);
        layout->addWidget(transcript);
        root->resize(size);
        root->show();
        // Delivers the pending show and layout events, so the transcript has its real size before
        // the first synchronize() measures rows against it.
        QCoreApplication::processEvents();
    }
};

}  // namespace

// Checks the window of built cards at both the end and the middle of 300 rows: cards exist near
// the viewport, and rows further off have a height but no card.
TEST(SessionTranscriptView, BuildsCardsOnlyAroundTheViewportAndKeepsTheRestFromTheHeightCache) {
    SessionViewModelFixture fixture;
    fixture.session.turns = conversation(150);
    fixture.make();
    fixture.workspace.onMain([&] {
        TranscriptWindow window(*fixture.view, QSize(1240, 780));
        SessionTranscriptView& transcript = *window.transcript;
        transcript.synchronize();
        ASSERT_EQ(transcript.rowCount(), 300u);
        // A new transcript opens at its end.
        QScrollBar* bar = transcript.verticalScrollBar();
        EXPECT_EQ(bar->value(), bar->maximum());
        const std::vector<SessionMessageCard*> atEnd = transcript.liveCards();
        ASSERT_FALSE(atEnd.empty());
        EXPECT_LT(atEnd.size(), 40u);
        EXPECT_EQ(atEnd.back()->turn().id, fixture.session.turns.back().id);
        // Row 0 is hundreds of rows away from the view, so it has never had a card laid out and
        // its height is still an estimate.
        EXPECT_FALSE(transcript.isRowMeasured(0));
        for (SessionMessageCard* card : atEnd) {
            const int top = card->geometry().top();
            // Card geometry is in viewport coordinates, so the built window reaches from one
            // viewport height above (-780) to one below the visible area (2 * 780 = 1560). The
            // extra pixel keeps a card lying exactly on a limit from failing.
            EXPECT_GT(top + card->height(), -780 - 1);
            EXPECT_LT(top, 2 * 780 + 1);
        }

        // Scrolling to the middle builds the cards there and lets those at the end go.
        transcript.scrollToRow(150);
        QCoreApplication::processEvents();
        const std::vector<SessionMessageCard*> middle = transcript.liveCards();
        EXPECT_LT(middle.size(), 40u);
        // A row without a live card answers null here, which shows that the last card was let go
        // after the scroll.
        EXPECT_EQ(transcript.cardFor(fixture.session.turns.back().id), nullptr);
        ASSERT_NE(transcript.cardFor(fixture.session.turns[150].id), nullptr);
        EXPECT_TRUE(transcript.isRowMeasured(150));
        // Rows stay in order without overlapping.
        for (std::size_t index = 1; index < transcript.rowCount(); ++index) {
            EXPECT_GE(transcript.rowTop(index), transcript.rowTop(index - 1) + transcript.rowHeight(index - 1));
        }
        // Cards: a user card on the trailing side, an assistant card on the leading side.
        SessionMessageCard* user = transcript.cardFor(fixture.session.turns[150].id);
        SessionMessageCard* reply = transcript.cardFor(fixture.session.turns[151].id);
        ASSERT_NE(reply, nullptr);
        EXPECT_LE(user->width(), 880);
        EXPECT_GT(user->geometry().left(), reply->geometry().left());
        EXPECT_GE(transcript.viewport()->width() - reply->geometry().right(), 56);
    });
}

// Covers two costs the transcript has to avoid: binding cards whose turn did not change, and
// laying out rows far from the view when the width changes.
TEST(SessionTranscriptView, AChangeOfOneTurnRebindsThatCardAloneAndAWidthChangeEstimatesUnbuiltRows) {
    SessionViewModelFixture fixture;
    fixture.session.turns = conversation(60);
    fixture.make();
    fixture.workspace.onMain([&] {
        TranscriptWindow window(*fixture.view, QSize(1240, 780));
        SessionTranscriptView& transcript = *window.transcript;
        transcript.synchronize();
        // Taken after the first synchronize(), which binds the initial cards, so the difference
        // later counts the edit alone.
        const int binds = transcript.bindCount();
        const UUID last = fixture.session.turns.back().id;
        const int before = transcript.cardFor(last)->height();
        fixture.model().editSession(fixture.session.id, [](KORVELSession& session) {
            session.turns.back().text += " And one more long sentence that makes the reply grow by a line or two at least.";
        });
        transcript.synchronize();
        EXPECT_EQ(transcript.bindCount(), binds + 1);
        EXPECT_GE(transcript.cardFor(last)->height(), before);
        // Still at the end as it grew.
        EXPECT_EQ(transcript.verticalScrollBar()->value(), transcript.verticalScrollBar()->maximum());

        // Measured at 1240, the same rows are estimated at 900 until laid out again.
        transcript.scrollToRow(0);
        QCoreApplication::processEvents();
        const std::size_t far = transcript.rowCount() - 1;
        // Heights are looked up by turn id, text length and card width. The length must come from
        // the edited turn in the model, because the length from before the edit would be a
        // different key.
        ASSERT_TRUE(transcript.heightCache().height(last, fixture.model().session(fixture.session.id)->turns.back().text.size(),
                                                    transcript.cardWidth())
                        .has_value());
        window.root->resize(900, 780);
        QCoreApplication::processEvents();
        // The last row was measured at the card width of the 1240 window, so the lookup at the new
        // width misses and it falls back to an estimate. Row 0 is in view and is laid out again
        // straight away. The estimate must still be positive, or the far rows would collapse and
        // the scroll range with them.
        EXPECT_FALSE(transcript.isRowMeasured(far));
        EXPECT_TRUE(transcript.isRowMeasured(0));
        EXPECT_GT(transcript.rowHeight(far), 0);
    });
}

// A new width lays out the rows in view at once; the rows a viewport above and below follow once
// the transcript has been painted and the executor's next turn comes.
TEST(SessionTranscriptView, AWidthChangeLaysOutTheRowsInViewFirstAndTheMarginsAfterThePaint) {
    SessionViewModelFixture fixture;
    fixture.session.turns = conversation(150);
    fixture.make();
    // Window and row index are kept outside the blocks because the second onMain block has to look
    // at the same transcript after the deferred layout has run.
    std::unique_ptr<TranscriptWindow> window;
    std::size_t below = 0;
    fixture.workspace.onMain([&] {
        window = std::make_unique<TranscriptWindow>(*fixture.view, QSize(1240, 780));
        SessionTranscriptView& transcript = *window->transcript;
        transcript.synchronize();
        transcript.scrollToRow(150);
        // No events are processed after this resize, so the checks below see what the resize did
        // by itself, before the deferred margin rows are laid out.
        window->root->resize(900, 780);
        const int top = transcript.verticalScrollBar()->value();
        const int viewport = transcript.viewport()->height();
        // Rows in view: measured, with cards where their rows are.
        for (std::size_t index = 0; index < transcript.rowCount(); ++index) {
            // Skips rows that end at or above the top edge or start at or below the bottom edge.
            // With top 1000 and a viewport of 780, a row ending at 1000 and one starting at 1780
            // are both skipped, while one starting at 1779 is checked.
            if (transcript.rowTop(index) + transcript.rowHeight(index) <= top || transcript.rowTop(index) >= top + viewport) continue;
            EXPECT_TRUE(transcript.isRowMeasured(index)) << index;
            ASSERT_NE(transcript.cardFor(fixture.session.turns[index].id), nullptr) << index;
            // Row positions count from the start of the content and card positions from the
            // viewport, so the scroll value is subtracted to compare them.
            EXPECT_EQ(transcript.cardFor(fixture.session.turns[index].id)->geometry().top(), transcript.rowTop(index) - top);
        }
        // The first row below the viewport waits, and no card of it can be seen yet.
        below = transcript.rowCount();
        for (std::size_t index = 0; index < transcript.rowCount(); ++index) {
            if (transcript.rowTop(index) >= top + viewport) {
                below = index;
                break;
            }
        }
        ASSERT_LT(below, transcript.rowCount());
        EXPECT_FALSE(transcript.isRowMeasured(below));
        // A card may still be bound to this row from the layout at the old width. That is allowed
        // as long as it lies outside the viewport, where its outdated position cannot be seen.
        if (SessionMessageCard* card = transcript.cardFor(fixture.session.turns[below].id)) {
            EXPECT_FALSE(card->geometry().intersects(transcript.viewport()->rect()));
        }
        // Paints synchronously. The margin rows wait for a paint, so without this the next block
        // could find them still unmeasured.
        window->root->repaint();
    });
    // A second block gives the executor a new turn, in which the postponed rows get their real
    // heights and cards at the new width.
    fixture.workspace.onMain([&] {
        SessionTranscriptView& transcript = *window->transcript;
        const int top = transcript.verticalScrollBar()->value();
        EXPECT_TRUE(transcript.isRowMeasured(below));
        SessionMessageCard* card = transcript.cardFor(fixture.session.turns[below].id);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->geometry().top(), transcript.rowTop(below) - top);
        EXPECT_EQ(card->width(), transcript.cardWidth());
        // Destroyed within a main block, where its widgets were made, and while the fixture's view
        // model is still alive.
        window.reset();
    });
}

// A new width keeps the reader where they were: the row at the top of the viewport stays there,
// though every row above it changes height (measured rows become estimates).
TEST(SessionTranscriptView, AWidthChangeKeepsTheRowAtTheTopOfTheViewport) {
    SessionViewModelFixture fixture;
    fixture.session.turns = conversation(150);
    fixture.make();
    fixture.workspace.onMain([&] {
        TranscriptWindow window(*fixture.view, QSize(1240, 780));
        SessionTranscriptView& transcript = *window.transcript;
        transcript.synchronize();
        QScrollBar* bar = transcript.verticalScrollBar();
        // Every row measured at this width first.
        for (int value = 0; value <= bar->maximum(); value += bar->pageStep()) bar->setValue(value);
        // 900 and 700 are widths not seen before, while 1240 returns to the width that was paged
        // through, so both the estimated and the cached path are taken.
        for (const int width : {900, 1240, 700}) {
            transcript.scrollToRow(150);
            const UUID shown = fixture.session.turns[150].id;
            ASSERT_NE(transcript.cardFor(shown), nullptr);
            const int before = transcript.cardFor(shown)->geometry().top();
            window.root->resize(width, 780);
            SessionMessageCard* card = transcript.cardFor(shown);
            ASSERT_NE(card, nullptr) << width;
            // The card's place may shift a little as heights are recomputed, hence the tolerance
            // of 40 pixels. The next check is exact, since card and row have to agree with each
            // other whatever the shift.
            EXPECT_NEAR(card->geometry().top(), before, 40) << width;
            EXPECT_EQ(card->geometry().top(), transcript.rowTop(150) - bar->value());
            // Far rows: their height at a width they were measured at comes back exact.
            EXPECT_EQ(transcript.isRowMeasured(0), width == 1240) << width;
        }
    });
}

// Cards leaving the window go out of sight at once and are hidden when the transcript is idle;
// no card outside the window can be seen or reached by keyboard then.
TEST(SessionTranscriptView, CardsLeavingTheWindowAreOutOfSightAndHiddenOnceIdle) {
    SessionViewModelFixture fixture;
    fixture.session.turns = conversation(150);
    fixture.make();
    std::unique_ptr<TranscriptWindow> window;
    // Finds cards that are children of the viewport but are not among the live ones. Call it
    // inside a main block while the window exists, and again after any scroll or resize, since
    // cards move between the two groups.
    auto spares = [&] {
        std::vector<SessionMessageCard*> result;
        const std::vector<SessionMessageCard*> live = window->transcript->liveCards();
        for (SessionMessageCard* card : window->transcript->viewport()->findChildren<SessionMessageCard*>(Qt::FindDirectChildrenOnly)) {
            if (std::find(live.begin(), live.end(), card) == live.end()) result.push_back(card);
        }
        return result;
    };
    fixture.workspace.onMain([&] {
        window = std::make_unique<TranscriptWindow>(*fixture.view, QSize(1240, 780));
        window->transcript->synchronize();
        window->transcript->scrollToRow(0);
        // A shorter window holds fewer rows: some cards are left over.
        window->root->resize(1240, 300);
        const std::vector<SessionMessageCard*> left = spares();
        ASSERT_FALSE(left.empty());
        const QRect shown = window->transcript->viewport()->rect();
        // Hiding is put off until the transcript is idle, so right after the resize a left-over
        // card may still be unhidden, provided it has been moved out of the visible area.
        for (SessionMessageCard* card : left) EXPECT_TRUE(card->isHidden() || !card->geometry().intersects(shown));
        // Each live card shows the turn of its row.
        for (SessionMessageCard* card : window->transcript->liveCards()) EXPECT_EQ(window->transcript->cardFor(card->turn().id), card);
    });
    fixture.workspace.onMain([&] {
        for (SessionMessageCard* card : spares()) EXPECT_TRUE(card->isHidden());
        // Scrolling back reuses the spares rather than making new cards.
        const std::size_t cards = window->transcript->viewport()->findChildren<SessionMessageCard*>(Qt::FindDirectChildrenOnly).size();
        window->transcript->scrollToRow(window->transcript->rowCount() - 1);
        window->transcript->scrollToRow(0);
        EXPECT_EQ(window->transcript->viewport()->findChildren<SessionMessageCard*>(Qt::FindDirectChildrenOnly).size(), cards);
        window.reset();
    });
}

// Paging through a long transcript without the event loop: every card in view shows its
// controls (in the header of a user card, the footer of a reply) the moment it is painted, and a
// card taken again keeps its speaker's arrangement.
TEST(SessionTranscriptView, CardsInViewShowTheirControlsAtOnceWhileScrolling) {
    SessionViewModelFixture fixture;
    fixture.session.turns = conversation(150);
    fixture.make();
    fixture.workspace.onMain([&] {
        TranscriptWindow window(*fixture.view, QSize(1240, 780));
        SessionTranscriptView& transcript = *window.transcript;
        transcript.synchronize();
        QScrollBar* bar = transcript.verticalScrollBar();
        int checked = 0;
        // Half-page steps make successive views overlap, so cards are seen both as they enter and
        // further into the viewport, after being taken over from other rows.
        for (int value = 0; value <= bar->maximum(); value += bar->pageStep() / 2) {
            bar->setValue(value);
            for (SessionMessageCard* card : transcript.liveCards()) {
                // Live cards in the margins above and below are left out, because the promise
                // concerns what can be seen.
                if (!card->geometry().intersects(transcript.viewport()->rect())) continue;
                const std::string id = messageSourceID(card->turn().id);
                ASSERT_TRUE(card->controlRow()->isVisible()) << "turn " << id << " at " << value;
                // The button's name carries the turn's id, so finding it also proves that a reused
                // card was bound to its present turn and did not keep the names of the last one.
                auto* copy = card->findChild<QToolButton*>(QString::fromStdString("copy-turn-" + id));
                ASSERT_NE(copy, nullptr);
                EXPECT_TRUE(copy->isVisible());
                // The place of the controls is read from the name of the row's parent. A card
                // reused for the other speaker without being rearranged would have them in the
                // wrong place.
                const bool inFooter = card->controlRow()->parentWidget()->objectName().toStdString() == "response-footer-" + id;
                EXPECT_EQ(inFooter, !card->isUser()) << id;
                ++checked;
            }
        }
        // Guards against an empty pass: if no card ever met the viewport, the loop would end
        // without having checked anything.
        EXPECT_GT(checked, 100);
    });
}

// By keyboard: Tab goes through the cards in row order, each brought into view as it is reached;
// Space selects the focused card for the inspector; Home and End reach both ends; a card that
// leaves the window hands the focus back to the transcript.
TEST(SessionTranscriptView, TheKeyboardReachesEveryCardInOrder) {
    SessionViewModelFixture fixture;
    fixture.session.turns = conversation(40);
    fixture.make();
    std::unique_ptr<TranscriptWindow> window;
    // Climbs from the focused widget through its parents, so focus on a button inside a card
    // counts as that card's row. Gives -1 when the focus is outside the cards, for example on the
    // transcript itself.
    auto rowOfFocus = [&]() -> int {
        for (QWidget* at = QApplication::focusWidget(); at != nullptr; at = at->parentWidget()) {
            if (auto* card = qobject_cast<SessionMessageCard*>(at)) {
                for (std::size_t index = 0; index < fixture.session.turns.size(); ++index) {
                    if (fixture.session.turns[index].id == card->turn().id) return static_cast<int>(index);
                }
            }
        }
        return -1;
    };
    fixture.workspace.onMain([&] {
        window = std::make_unique<TranscriptWindow>(*fixture.view, QSize(1240, 600));
        window->transcript->synchronize();
        window->root->activateWindow();
        // Keyboard focus needs an active window, so the test waits for activation before it sets
        // the focus or sends a key.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window->root.get()));
        window->transcript->setFocus();
        QTest::keyClick(window->transcript, Qt::Key_Home);
        EXPECT_EQ(window->transcript->verticalScrollBar()->value(), 0);
        window->root->repaint();
    });
    // Each key in its own turn of the event loop, as a person types: painted, then the rows
    // around the viewport laid out.
    fixture.workspace.onMain([&] {
        SessionMessageCard* first = window->transcript->cardFor(fixture.session.turns[0].id);
        ASSERT_NE(first, nullptr);
        first->setFocus(Qt::TabFocusReason);
    });
    // Starts at 0 because the block above put the focus on the first card.
    int row = 0;
    // An ASSERT inside the lambda leaves the lambda alone, so the loop has to look for a failure
    // itself. A card can hold several tab stops, which is why there may be far more presses than
    // rows; 80 keeps the loop finite if the focus gets stuck.
    for (int press = 0; press < 80 && row < 14 && !::testing::Test::HasFailure(); ++press) {
        fixture.workspace.onMain([&] {
            SessionTranscriptView& transcript = *window->transcript;
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            const int now = rowOfFocus();
            // One Tab may stay within the card or move on to the next, but may not go back or
            // skip. From row 5 the focus has to land in row 5 or 6.
            ASSERT_GE(now, row) << "press " << press;
            ASSERT_LE(now, row + 1) << "press " << press;
            row = now;
            QWidget* focused = QApplication::focusWidget();
            // The focused widget can be nested deep in a card, so its rectangle is mapped to the
            // viewport before checking that it is wholly in view, not just partly.
            const QRect shown(focused->mapTo(transcript.viewport(), QPoint(0, 0)), focused->size());
            EXPECT_TRUE(transcript.viewport()->rect().contains(shown)) << "press " << press;
            window->root->repaint();
        });
    }
    EXPECT_GE(row, 14);

    fixture.workspace.onMain([&] {
        SessionTranscriptView& transcript = *window->transcript;
        QScrollBar* bar = transcript.verticalScrollBar();
        // Space on a focused card selects it, as a click does.
        SessionMessageCard* card = transcript.cardFor(fixture.session.turns[static_cast<std::size_t>(row)].id);
        ASSERT_NE(card, nullptr);
        // The last Tab may have ended on a control inside the card, so the focus is put on the
        // card itself before Space is sent.
        card->setFocus(Qt::TabFocusReason);
        QTest::keyClick(card, Qt::Key_Space);
        EXPECT_TRUE(fixture.view->isTurnSelected(card->turn()));

        // End reaches the last turn; the card that had the focus leaves the window and the
        // transcript keeps the focus.
        QTest::keyClick(card, Qt::Key_End);
        EXPECT_EQ(bar->value(), bar->maximum());
        SessionMessageCard* last = transcript.cardFor(fixture.session.turns.back().id);
        ASSERT_NE(last, nullptr);
        EXPECT_TRUE(last->geometry().intersects(transcript.viewport()->rect()));
        EXPECT_EQ(QApplication::focusWidget(), &transcript);
        // Home with Control leads to the start as well, sent this time to the transcript that now
        // holds the focus.
        QTest::keyClick(&transcript, Qt::Key_Home, Qt::ControlModifier);
        EXPECT_EQ(bar->value(), 0);
        window.reset();
    });
}

// The bar shows as soon as the transcript outgrows its viewport and goes when it fits again,
// without waiting for the event loop.
TEST(SessionTranscriptView, TheScrollBarComesAndGoesWithTheContent) {
    SessionViewModelFixture fixture;
    fixture.session.turns = conversation(1);
    fixture.make();
    fixture.workspace.onMain([&] {
        TranscriptWindow window(*fixture.view, QSize(1000, 700));
        SessionTranscriptView& transcript = *window.transcript;
        transcript.synchronize();
        QScrollBar* bar = transcript.verticalScrollBar();
        EXPECT_EQ(bar->maximum(), 0);
        // Asks whether the bar would be shown inside the transcript, which does not depend on the
        // window itself being on screen.
        EXPECT_FALSE(bar->isVisibleTo(&transcript));
        // Goes from 2 rows to 80 in one edit. The bar and its range are checked straight after
        // synchronize(), before any events are processed.
        fixture.model().editSession(fixture.session.id, [](KORVELSession& session) { session.turns = conversation(40); });
        transcript.synchronize();
        EXPECT_GT(bar->maximum(), 0);
        EXPECT_TRUE(bar->isVisibleTo(&transcript));
        EXPECT_EQ(bar->value(), bar->maximum());
        QCoreApplication::processEvents();
        saveGrab(*window.root, "transcript-long-with-scroll-bar");
        // Shrinks the content while the view stands at the far end, so the old scroll value has to
        // be brought back to 0 along with the range.
        fixture.model().editSession(fixture.session.id, [](KORVELSession& session) { session.turns = conversation(1); });
        transcript.synchronize();
        EXPECT_EQ(bar->maximum(), 0);
        EXPECT_FALSE(bar->isVisibleTo(&transcript));
    });
}

// Follows one submission through its stages: sending, failed, scrolled out of view and removed.
// Pending cards are rows after the turns, so they count in rowCount().
TEST(SessionTranscriptView, PendingSubmissionCardsFollowTheLastTurn) {
    SessionViewModelFixture fixture;
    fixture.session.companionCharacter = KORVELCompanionCharacter::oska;
    fixture.session.turns = conversation(1);
    fixture.make();
    fixture.workspace.onMain([&] {
        TranscriptWindow window(*fixture.view, QSize(900, 600));
        SessionTranscriptView& transcript = *window.transcript;
        transcript.synchronize();
        EXPECT_EQ(transcript.pendingUserCard(), nullptr);
        PendingSessionSubmission submission{UUID::random(), "Tell me about tides, please, in some detail.", Date{6000}, "model-a", std::nullopt};
        fixture.model().pendingSessionSubmissions.set({{fixture.session.id, submission}});
        transcript.synchronize();
        // Two turns plus the pending user message and the pending assistant status.
        ASSERT_EQ(transcript.rowCount(), 4u);
        PendingSubmissionCard* user = transcript.pendingUserCard();
        PendingSubmissionCard* assistant = transcript.pendingAssistantCard();
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(user->objectName(), "pending-user-message");
        EXPECT_EQ(user->titleLabel()->text(), "You");
        EXPECT_NE(user->findChildren<QLabel*>().size(), 0);
        bool sendingNow = false;
        // The status line is reached by searching the labels for its text, so the check does not
        // depend on where in the card it sits.
        for (QLabel* label : user->findChildren<QLabel*>()) sendingNow = sendingNow || label->text() == "Sending now";
        EXPECT_TRUE(sendingNow);
        EXPECT_EQ(user->detailLabel()->text().toStdString(), submission.prompt);
        EXPECT_TRUE(user->detailLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_EQ(assistant->objectName(), "pending-assistant-status");
        EXPECT_EQ(assistant->titleLabel()->text(), "NYLA");
        EXPECT_FALSE(assistant->busyIndicator()->isHidden());
        EXPECT_TRUE(assistant->failureSymbol()->isHidden());
        EXPECT_GT(user->geometry().left(), assistant->geometry().left());
        QCoreApplication::processEvents();
        saveGrab(*window.root, "transcript-pending-submission");

        submission.failureMessage = "The model could not be loaded: not enough memory.";
        // The assistant pointer fetched before this change is used again below, so synchronize()
        // has to update the existing card and not replace it.
        fixture.model().pendingSessionSubmissions.set({{fixture.session.id, submission}});
        transcript.synchronize();
        EXPECT_EQ(transcript.pendingUserCard()->detailLabel()->text().toStdString(), submission.prompt);
        EXPECT_EQ(assistant->detailLabel()->text().toStdString(), *submission.failureMessage);
        EXPECT_TRUE(assistant->busyIndicator()->isHidden());
        EXPECT_FALSE(assistant->failureSymbol()->isHidden());
        QCoreApplication::processEvents();
        saveGrab(*window.root, "transcript-pending-submission-failed");

        // Scrolled far from the end, the pending cards are hidden rather than left where they were.
        KORVELSession longer = fixture.session;
        longer.turns = conversation(40);
        fixture.update(longer);
        transcript.synchronize();
        // The submission is still pending here, so both cards must still exist, merely hidden;
        // dereferencing them below depends on that.
        transcript.scrollToRow(0);
        QCoreApplication::processEvents();
        EXPECT_TRUE(transcript.pendingUserCard()->isHidden());
        EXPECT_TRUE(transcript.pendingAssistantCard()->isHidden());

        fixture.model().pendingSessionSubmissions.set({});
        transcript.synchronize();
        // The 40 exchanges give 80 rows; the two pending rows are gone together with the
        // submission, and their card is now reported as null.
        EXPECT_EQ(transcript.rowCount(), 80u);
        EXPECT_EQ(transcript.pendingUserCard(), nullptr);
    });
}

// Checks the order of precedence: a stop outranks progress, and progress shows only while the
// session has an active request. The state is read anew from the view after each model change and
// then passed to the area through bind().
TEST(ActiveRequestProgress, StoppingNoticeBeforeRuntimeProgressAndNothingWithoutEither) {
    SessionViewModelFixture fixture;
    fixture.make();
    fixture.workspace.onMain([&] {
        using Kind = ActiveRequestProgressState::Kind;
        WorkspaceModel& model = fixture.model();
        const UUID id = fixture.session.id;
        SessionWorkspaceViewModel& view = *fixture.view;
        EXPECT_EQ(view.activeRequestProgress().kind, Kind::nothing);
        RuntimeRequestProgress progress;
        progress.stage = RuntimeRequestProgressStage::readingInput;
        progress.completedUnits = 3;
        progress.totalUnits = 10;
        model.requestProgressBySession.set({{id, progress}});
        EXPECT_EQ(view.activeRequestProgress().kind, Kind::nothing);  // no active request
        model.requestProgressBySession.set({});
        // A preparation id is enough to make the session's request count as active, even before
        // the runtime has reported anything.
        model.requestPreparationIDsBySession.set({{id, UUID::random()}});
        EXPECT_EQ(view.activeRequestProgress().kind, Kind::nothing);  // active, no progress yet
        model.requestProgressBySession.set({{id, progress}});
        EXPECT_EQ(view.activeRequestProgress(), (ActiveRequestProgressState{Kind::progress, progress}));

        ActiveRequestProgressArea area;
        area.bind(view.activeRequestProgress());
        ASSERT_NE(qobject_cast<RuntimeRequestProgressView*>(area.shownElement()), nullptr);
        // Progress and the preparation id are still set at this point, so the notice has to win
        // over a progress view that would otherwise be shown.
        model.stoppingRequestSessionIDs.set({id});
        EXPECT_EQ(view.activeRequestProgress().kind, Kind::stopping);
        area.bind(view.activeRequestProgress());
        ASSERT_NE(area.shownElement(), nullptr);
        EXPECT_EQ(area.shownElement()->objectName(), "request-stopping-status");
        EXPECT_EQ(area.shownElement()->accessibleName().toStdString(), "Stopping\u2026 waiting for the worker to finish cleanup");
        // A stop during preparation, without any progress ever received.
        model.requestProgressBySession.set({});
        EXPECT_EQ(view.activeRequestProgress().kind, Kind::stopping);
        model.stoppingRequestSessionIDs.set({});
        model.requestPreparationIDsBySession.set({});
        // With nothing to show, the area drops its element and hides itself, so it leaves no empty
        // strip.
        area.bind(view.activeRequestProgress());
        EXPECT_EQ(area.shownElement(), nullptr);
        EXPECT_TRUE(area.isHidden());
    });
}

// Puts a card of each kind into one transcript, saves pictures at a wide and a narrow size, and
// checks a few states that depend on data from outside the turn: the selection, the message being
// read aloud and the placeholder of an empty reply.
TEST(SessionTranscriptView, PictureOfEveryKindOfCard) {
    // Declared before the view model that is given its actions, and so destroyed after it.
    ScriptedMessageReader reader;
    SessionViewModelFixture fixture;
    // The markup in the prompt shows in the picture whether user text is displayed literally or
    // interpreted as rich text.
    KORVELTurn user = userTurn("Can you summarise the attached notes? <b>Bold</b> stays as typed.");
    KORVELRequestSnapshot withFiles;
    for (const char* name : {"notes.txt", "chart.png"}) {
        KORVELAttachmentReference reference;
        reference.id = UUID::random();
        reference.displayName = name;
        withFiles.attachmentReferences.push_back(reference);
    }
    user.requestSnapshot = withFiles;
    KORVELTurn reply = replyTo(user, "The notes describe three tide tables and a short list of harbours with their depths.");
    KORVELReasoningPresentationSnapshot reasoningOn;
    reasoningOn.enabled = true;
    reasoningOn.reasoningPanelExpanded = true;
    reply.reasoningPresentation = reasoningOn;
    // The answer segment repeats the reply's own text, so the reasoning and the answer are told
    // apart by the segment kind.
    reply.reasoningSegments = std::vector<KORVELReasoningSegment>{{KORVELReasoningSegmentKind::reasoning, "The user wants a summary."},
                                                                  {KORVELReasoningSegmentKind::answer, reply.text}};
    KORVELTurn second = userTurn("And the fallback?", Date{6000});
    KORVELTurn fallback = replyTo(second, "Answered by the smaller model.");
    KORVELRequestSnapshot fell;
    fell.fallbackFromModelID = "model-large";
    fallback.requestSnapshot = fell;
    KORVELTurn third = userTurn("Who are you?", Date{7000});
    KORVELTurn information = replyTo(third, "I am KORVEL, running the selected Local model.");
    information.origin = KORVELTurnOrigin::appModelDisclosure;
    KORVELTurn fourth = userTurn("Stop that.", Date{8000});
    KORVELTurn stopped = replyTo(fourth, "I was about to", KORVELTurnState::cancelled);
    KORVELTurn fifth = userTurn("Try again", Date{9000});
    KORVELTurn failed = replyTo(fifth, "", KORVELTurnState::failed);
    failed.errorMessage = "The runtime stopped unexpectedly.";
    KORVELTurn sixth = userTurn("Still there?", Date{10000});
    // Streaming with no text yet is the case in which the card shows its "Thinking" placeholder,
    // checked below.
    KORVELTurn streaming = replyTo(sixth, "", KORVELTurnState::streaming);
    fixture.session.turns = {user, reply, second, fallback, third, information, fourth, stopped, fifth, failed, sixth, streaming};
    fixture.make();
    fixture.workspace.onMain([&] {
        enableReader(fixture.model());
        SessionWorkspaceViewModel::Given given;
        given.reader = reader.actions();
        // A second view model is built here in place of the fixture's own, because the reader's
        // actions are handed over at construction.
        SessionWorkspaceViewModel view(fixture.model(), *fixture.window, fixture.session, fixture.workspace.defaults, std::move(given));
        fixture.window->selectInspectorTurn(reply.id, fixture.session.id);
        // The active source has to equal the message id derived from the turn; that match is what
        // puts the reader's progress on the fallback card.
        reader.activeSource = messageSourceID(fallback.id);
        reader.label = "Speaking 1 of 2";
        // Tall enough for the twelve turns to have cards without scrolling, which the lookups by
        // turn id below depend on.
        TranscriptWindow window(view, QSize(1000, 2200));
        window.transcript->synchronize();
        QCoreApplication::processEvents();
        SessionMessageCard* streamingCard = window.transcript->cardFor(streaming.id);
        ASSERT_NE(streamingCard, nullptr);
        EXPECT_EQ(streamingCard->messageText()->text(), "Thinking\u2026");
        SessionMessageCard* readCard = window.transcript->cardFor(fallback.id);
        ASSERT_NE(readCard, nullptr);
        EXPECT_NE(readCard->findChild<QWidget*>(QString::fromStdString("reader-progress-" + messageSourceID(fallback.id))), nullptr);
        EXPECT_TRUE(window.transcript->cardFor(reply.id)->isSelected());
        saveGrab(*window.root, "transcript-every-card");
        window.root->resize(520, 1400);
        QCoreApplication::processEvents();
        saveGrab(*window.root, "transcript-narrow");
    });
}

TEST(SessionModelStatusText, NamesTheModelAndWhatItIsDoing) {
    CuratedModel model;
    model.displayName = "Foo";
    using Case = SessionRequestPhase::Case;
    // The queue position reaches the text through this record, and the waiting phase is the one
    // that carries it; the other phases are given none.
    LocalRequestQueueRecord record;
    record.position = 3;
    const std::vector<std::pair<SessionRequestPhase, std::string>> cases{
        {{Case::waiting, record}, "Foo waiting for Local memory \u00B7 position 3"},
        {{Case::releasingModel, std::nullopt}, "Foo releasing model\u2026"},
        {{Case::preparingModel, std::nullopt}, "Foo selected; preparing runtime"},
        {{Case::preflighting, std::nullopt}, "Foo calculating exact token budget"},
        {{Case::generating, std::nullopt}, "Foo generating"},
    };
    for (const auto& [phase, text] : cases) EXPECT_EQ(sessionModelStatusText(model, phase), text);
    // Parsed from lower case on purpose: the anchor id below is expected with the UUID in upper
    // case.
    const UUID id = *UUID::parse("0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_EQ(transcriptBottomAnchorID(id), "session-transcript-bottom-0A1B2C3D-0000-4000-8000-00000000ABCD");
}

// Without turns and without a pending submission: "No Messages Yet" and the line that fits.
TEST(SessionTranscriptView, EmptyStateUntilThereIsSomethingToShow) {
    SessionViewModelFixture fixture;
    fixture.make();
    fixture.workspace.onMain([&] {
        TranscriptWindow window(*fixture.view, QSize(900, 600));
        SessionTranscriptView& transcript = *window.transcript;
        transcript.synchronize();
        TranscriptEmptyState* empty = transcript.emptyState();
        ASSERT_FALSE(empty->isHidden());
        EXPECT_EQ(empty->title()->text(), "No Messages Yet");
        EXPECT_EQ(empty->description()->text(), "Select a Local model or a saved Client connection before sending a message.");
        saveGrab(*window.root, "session-transcript-no-messages");

        // The description depends on the session alone, so these variants are tried on a plain
        // session without a window.
        KORVELSession session;
        session.providerTarget = KORVELProviderTarget{};
        EXPECT_EQ(TranscriptEmptyState::descriptionFor(session),
                  "Send a message using the selected Client model. Image attachments follow that model's Image input setting in "
                  "Settings \u2192 Client.");
        // The provider target is still set, so this also shows that being archived takes
        // precedence over the Client model text.
        session.isArchived = true;
        EXPECT_EQ(TranscriptEmptyState::descriptionFor(session), "This Session is archived. Restore it to select a model or send a message.");

        // A pending submission replaces it by the transcript at once.
        PendingSessionSubmission submission{UUID::random(), "First question", Date{6000}, "model-a", std::nullopt};
        fixture.model().pendingSessionSubmissions.set({{fixture.session.id, submission}});
        transcript.synchronize();
        // The empty state is hidden and not destroyed, so the pointer taken earlier stays usable.
        EXPECT_TRUE(empty->isHidden());
        ASSERT_NE(transcript.pendingUserCard(), nullptr);
        EXPECT_FALSE(transcript.pendingUserCard()->isHidden());
    });
}

// New activity at the end scrolls to the end even when the reader scrolled up; a change of an
// earlier turn leaves the view where it is. The bottom row sits below the last card.
TEST(SessionTranscriptView, FollowsNewActivityAtTheEndOnly) {
    SessionViewModelFixture fixture;
    fixture.session.turns = conversation(40);
    fixture.make();
    fixture.workspace.onMain([&] {
        TranscriptWindow window(*fixture.view, QSize(1000, 700));
        SessionTranscriptView& transcript = *window.transcript;
        transcript.synchronize();
        QScrollBar* bar = transcript.verticalScrollBar();
        ASSERT_EQ(bar->value(), bar->maximum());
        EXPECT_EQ(transcript.bottomAnchor()->objectName().toStdString(), transcriptBottomAnchorID(fixture.session.id));
        SessionMessageCard* last = transcript.cardFor(fixture.session.turns.back().id);
        ASSERT_NE(last, nullptr);
        EXPECT_GT(transcript.bottomAnchor()->geometry().top(), last->geometry().bottom());
        // At the end of the scroll range the anchor has to fit inside the viewport, so the view
        // really reaches below the last card.
        EXPECT_LE(transcript.bottomAnchor()->geometry().bottom(), transcript.viewport()->height());

        // Moves the reader away from the end first; otherwise staying in place and following could
        // not be told apart.
        transcript.scrollToRow(10);
        const int readingAt = bar->value();
        ASSERT_LT(readingAt, bar->maximum());
        // Row 12 lies below row 10, so its growth pushes later rows down but leaves the reading
        // position alone. The scroll value must stay the same although the maximum may change.
        fixture.model().editSession(fixture.session.id, [](KORVELSession& session) { session.turns[12].text += " An earlier edit."; });
        transcript.synchronize();
        EXPECT_EQ(bar->value(), readingAt);

        // Growing text in the last turn counts as new activity even though no row was added, so
        // the view jumps from row 10 back to the end.
        fixture.model().editSession(fixture.session.id, [](KORVELSession& session) { session.turns.back().text += " streamed"; });
        transcript.synchronize();
        EXPECT_EQ(bar->value(), bar->maximum());
    });
}
