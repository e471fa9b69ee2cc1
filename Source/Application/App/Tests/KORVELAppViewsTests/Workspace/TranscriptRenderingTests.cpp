#include <gtest/gtest.h>

#include <QLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QToolButton>

#include "Views/Appearance/KORVELTheme.h"
#include "Views/Workspace/MessageCardSurface.h"
#include "Views/Workspace/MessageControlRow.h"
#include "Views/Workspace/SessionMessageCard.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Views/Workspace/TranscriptTextBlock.h"
#include "Workspace/TranscriptTestSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The largest difference of any channel of any pixel.
int largestDifference(const QImage& a, const QImage& b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q)),
                                std::abs(qAlpha(p) - qAlpha(q))});
        }
    }
    return largest;
}

}  // namespace

// A card's surface is painted from pieces of one shared picture; whatever its size, skin,
// speaker and selection, it must look as the surface drawn in one piece.
TEST(MessageCardSurface, PiecedTogetherItMatchesTheSurfaceDrawnWhole) {
    for (const KORVELInterfaceSkin skin : allInterfaceSkins) {
        const KORVELTheme theme = KORVELTheme::resolve(skin, skin == KORVELInterfaceSkin::techDark ? KORVELColorScheme::dark : KORVELColorScheme::light);
        for (const QSize size : {QSize(880, 700), QSize(161, 90), QSize(420, 2300), QSize(60, 40)}) {
            for (const bool user : {false, true}) {
                for (const bool selected : {false, true}) {
                    QImage pieced(size, QImage::Format_ARGB32_Premultiplied);
                    pieced.fill(Qt::transparent);
                    QPainter painter(&pieced);
                    MessageCardSurface::paint(painter, QRect(QPoint(0, 0), size), theme, user, selected, 1.0);
                    painter.end();
                    const QImage whole = MessageCardSurface::drawnWhole(size, theme, user, selected, 1.0).toImage().convertToFormat(
                        QImage::Format_ARGB32_Premultiplied);
                    // The antialiasing of a very tall path may differ by a shade.
                    EXPECT_LE(largestDifference(pieced, whole), 2)
                        << "skin " << static_cast<int>(skin) << ", " << size.width() << "x" << size.height() << ", user " << user
                        << ", selected " << selected;
                }
            }
        }
    }
}

// A new text keeps the layouts of the whole paragraphs it shares with the old one from the start.
TEST(TranscriptTextBlock, ANewTextReLaysOnlyTheParagraphsThatChanged) {
    struct Case {
        QString before;
        QString after;
        int relaid;
    };
    const std::vector<Case> cases{
        {"First paragraph.\n\nSecond", "First paragraph.\n\nSecond grows", 1},
        {"One\nTwo", "One\nTwo\nThree", 1},
        {"One\nTwo\nThree", "Uno\nTwo\nThree", 3},
        {"One\nTwo\nThree", "One\nTwo", 0},
        {"", "Streaming starts", 1},
        {"Line\n", "Line\nnext", 1},
    };
    for (const Case& testCase : cases) {
        TranscriptTextBlock block;
        block.setText(testCase.before);
        const int width = 180;
        (void)block.heightForWidth(width);
        const int before = block.paragraphLayoutCount();
        block.setText(testCase.after);
        const int height = block.heightForWidth(width);
        EXPECT_EQ(block.paragraphLayoutCount() - before, testCase.relaid) << testCase.after.toStdString();
        // The same height and text as a block given the new text at once.
        TranscriptTextBlock fresh;
        fresh.setText(testCase.after);
        EXPECT_EQ(height, fresh.heightForWidth(width)) << testCase.after.toStdString();
        block.selectAll();
        EXPECT_EQ(block.selectedText(), testCase.after);
    }
    // A new width lays out every paragraph again, once.
    TranscriptTextBlock block;
    block.setText(QStringLiteral("a\nb\nc\nd"));
    (void)block.heightForWidth(200);
    const int before = block.paragraphLayoutCount();
    const int wide = block.heightForWidth(400);
    (void)block.heightForWidth(400);
    EXPECT_EQ(block.paragraphLayoutCount() - before, 4);
    EXPECT_GE(wide, 4 * QFontMetrics(block.font()).height());
}

// Text streaming onto a long paragraph re-lays only its last line, and the block still looks,
// measures, selects and hit-tests as one given the whole text at once.
TEST(TranscriptTextBlock, StreamingOntoALongParagraphLooksAsTheWholeTextAtOnce) {
    const int width = 240;
    TranscriptTextBlock block;
    QString text = QStringLiteral("An opening paragraph that wraps onto a second line here.\n");
    block.setText(text);
    block.resize(width, block.heightForWidth(width));
    auto picture = [](TranscriptTextBlock& of, int at) {
        of.resize(at, of.heightForWidth(at));
        return of.grab().toImage();
    };
    for (int chunk = 0; chunk < 80; ++chunk) {
        text += QStringLiteral("word%1 ").arg(chunk);
        if (chunk == 50) text += QStringLiteral("\n");
        const int before = block.paragraphLayoutCount();
        block.setText(text);
        const int height = block.heightForWidth(width);
        EXPECT_EQ(block.paragraphLayoutCount() - before, chunk == 50 ? 2 : 1) << chunk;
        TranscriptTextBlock fresh;
        fresh.setText(text);
        ASSERT_EQ(height, fresh.heightForWidth(width)) << chunk;
        if (chunk % 20 != 19) continue;
        EXPECT_EQ(largestDifference(picture(block, width), picture(fresh, width)), 0) << chunk;
        // A double click on a word of a late line selects the same word in both.
        const QPoint late(width / 3, height - QFontMetrics(block.font()).height() * 3 / 2);
        QTest::mouseDClick(&block, Qt::LeftButton, {}, late);
        QTest::mouseDClick(&fresh, Qt::LeftButton, {}, late);
        EXPECT_FALSE(block.selectedText().isEmpty());
        EXPECT_EQ(block.selectedText(), fresh.selectedText()) << chunk;
        block.selectAll();
        EXPECT_EQ(block.selectedText(), text);
    }
    // A new width lays the grown paragraph out again in one piece, as a fresh block does.
    TranscriptTextBlock fresh;
    fresh.setText(text);
    QTest::mouseClick(&block, Qt::LeftButton, {}, QPoint(1, 1));  // no selection left
    EXPECT_EQ(block.heightForWidth(width + 70), fresh.heightForWidth(width + 70));
    EXPECT_EQ(largestDifference(picture(block, width + 70), picture(fresh, width + 70)), 0);
    EXPECT_EQ(largestDifference(picture(block, width), picture(fresh, width)), 0);
}

// A card taking another turn keeps its widgets when neither turn has optional rows, and builds
// the rows of the new turn (and drops those of the old) otherwise.
TEST(SessionMessageCard, RebindingKeepsPlainWidgetsAndRebuildsOptionalRows) {
    SessionViewModelFixture fixture;
    const KORVELTurn firstQuestion = userTurn("first question");
    const KORVELTurn first = replyTo(firstQuestion, "first answer");
    const KORVELTurn secondQuestion = userTurn("second question");
    const KORVELTurn second = replyTo(secondQuestion, "second answer");
    const KORVELTurn thirdQuestion = userTurn("third question");
    KORVELTurn failed = replyTo(thirdQuestion, "", KORVELTurnState::failed);
    failed.errorMessage = "The runtime stopped unexpectedly.";
    fixture.session.turns = {firstQuestion, first, secondQuestion, second, thirdQuestion, failed};
    fixture.make();
    fixture.workspace.onMain([&] {
        SessionMessageCard card(*fixture.view);
        card.resize(600, 400);
        card.bind(first);
        const QList<QWidget*> widgets = card.findChildren<QWidget*>();
        EXPECT_EQ(card.findChild<QWidget*>("turn-outcome-status"), nullptr);

        card.bind(second);
        EXPECT_EQ(card.findChildren<QWidget*>(), widgets);
        EXPECT_EQ(card.objectName().toStdString(), "session-turn-" + messageSourceID(second.id));
        EXPECT_EQ(card.messageText()->text(), "second answer");
        EXPECT_NE(card.findChild<QToolButton*>(QString::fromStdString("copy-turn-" + messageSourceID(second.id))), nullptr);
        EXPECT_NE(card.findChild<QWidget*>(QString::fromStdString("response-footer-" + messageSourceID(second.id))), nullptr);

        card.show();
        card.bind(failed);
        QWidget* status = card.findChild<QWidget*>("turn-outcome-status");
        ASSERT_NE(status, nullptr);
        // The status sits between the message and the footer, each shown at once.
        card.resize(600, card.heightForWidth(600));
        card.layout()->activate();
        QWidget* footer = card.findChild<QWidget*>(QString::fromStdString("response-footer-" + messageSourceID(failed.id)));
        ASSERT_NE(footer, nullptr);
        EXPECT_GE(status->geometry().top(), card.messageText()->geometry().bottom());
        EXPECT_GE(footer->geometry().top(), status->geometry().bottom());
        EXPECT_LT(card.roleLabel()->parentWidget()->geometry().bottom(), card.messageText()->geometry().top());
        for (QWidget* shown : {status, footer, static_cast<QWidget*>(card.controlRow())}) EXPECT_TRUE(shown->isVisible());
        card.bind(first);
        EXPECT_EQ(card.findChild<QWidget*>("turn-outcome-status"), nullptr);
        EXPECT_EQ(card.messageText()->text(), "first answer");

        // A user turn moves the controls into the header.
        card.bind(secondQuestion);
        EXPECT_EQ(card.roleLabel()->text(), "You");
        EXPECT_NE(card.controlRow()->parentWidget()->objectName().toStdString(), "response-footer-" + messageSourceID(secondQuestion.id));
        EXPECT_NE(card.findChild<QToolButton*>(QString::fromStdString("copy-turn-" + messageSourceID(secondQuestion.id))), nullptr);
        EXPECT_TRUE(card.controlRow()->isVisible());
        // And back: the controls return to the footer, shown.
        card.bind(second);
        EXPECT_EQ(card.controlRow()->parentWidget()->objectName().toStdString(), "response-footer-" + messageSourceID(second.id));
        EXPECT_TRUE(card.controlRow()->isVisible());
    });
}
