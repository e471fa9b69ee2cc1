/*
 * Checks the collapsible block that shows a model's reasoning, first its behaviour on its own and
 * then its look inside a themed root. The first test opens and closes it by key, by mouse and by
 * setter, and counts the change signals over the whole sequence, so adding or moving a step
 * changes the later counts. The second builds one open and one closed block under a chosen skin,
 * compares fonts and colours with those of the root, and saves a picture.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/ReasoningOutputDisclosure.h"

using namespace korvel;
using namespace korvel::test;

TEST(ReasoningOutputDisclosure, ShowsReasoningAsPlainSelectableTextAndTogglesFromTheHeader) {
    ReasoningOutputDisclosure disclosure("<b>x</b>", false);
    EXPECT_EQ(disclosure.objectName(), "model-reasoning-output");
    EXPECT_EQ(disclosure.headerButton()->text(), "Model reasoning output");
    // Plain text format keeps the label from interpreting markup in model output, so "<b>x</b>"
    // appears with its tags.
    EXPECT_EQ(disclosure.contentLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(disclosure.contentLabel()->text(), "<b>x</b>");
    EXPECT_TRUE(disclosure.contentLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_TRUE(disclosure.contentLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    EXPECT_TRUE(disclosure.contentLabel()->wordWrap());
    EXPECT_FALSE(disclosure.isExpanded());
    // Nothing has been shown yet, so isVisible() would be false in either state. isVisibleTo()
    // tells whether the label would appear once its parent does.
    EXPECT_FALSE(disclosure.contentLabel()->isVisibleTo(&disclosure));

    const QMargins margins = disclosure.layout()->contentsMargins();
    EXPECT_EQ(margins, QMargins(9, 9, 9, 9));
    EXPECT_EQ(disclosure.layout()->spacing(), 5);
    // The backdrop is the text colour at 0.62 and then 0.07 of its opacity. With an opaque text
    // colour that gives 1.0 * 0.62 * 0.07 = 0.0434, and the tolerance absorbs rounding in the
    // stored alpha.
    EXPECT_NEAR(disclosure.backdropColour().alphaF(), disclosure.palette().color(QPalette::WindowText).alphaF() * 0.62 * 0.07, 0.005);

    QSignalSpy changes(&disclosure, &ReasoningOutputDisclosure::expandedChanged);
    disclosure.show();
    // The header takes focus and Space opens and closes the block.
    disclosure.headerButton()->setFocus();
    QTest::keyClick(disclosure.headerButton(), Qt::Key_Space);
    EXPECT_TRUE(disclosure.isExpanded());
    EXPECT_TRUE(disclosure.contentLabel()->isVisible());
    QTest::mouseClick(disclosure.headerButton(), Qt::LeftButton);
    EXPECT_FALSE(disclosure.isExpanded());
    // An assertion and not an expectation, because the next lines index into the recorded signals.
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes[0][0].toBool(), true);
    EXPECT_EQ(changes[1][0].toBool(), false);
    EXPECT_NE(disclosure.headerButton()->focusPolicy() & Qt::TabFocus, 0);

    // The owner sets it; setting the current value tells no one.
    disclosure.setExpanded(true);
    disclosure.setExpanded(true);
    // Two changes came from the key and the click, and the two setter calls add one, since the
    // second repeats the current value.
    EXPECT_EQ(changes.count(), 3);
    EXPECT_EQ(disclosure.headerButton()->accessibleDescription(), "Expanded");

    ReasoningOutputDisclosure open("Thinking", true);
    EXPECT_TRUE(open.isExpanded());
    EXPECT_TRUE(open.contentLabel()->isVisibleTo(&open));
}

TEST(ReasoningOutputDisclosure, TakesTheThemedTypographyAndLooksRight) {
    TemporaryFolder folder;
    // The settings file lies in the test's temporary folder. Locals are destroyed in reverse
    // order, so the root goes before the coordinator it uses, and the folder goes last.
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator coordinator(defaults);
    coordinator.setInterfaceSkin(KORVELInterfaceSkin::techLight);

    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    auto* open = new ReasoningOutputDisclosure(
        "The user asks for <b>x</b>. First compare both dates, then count the days between them; "
        "the answer should name the weekday as well.",
        true);
    auto* closed = new ReasoningOutputDisclosure("Hidden reasoning", false);
    stack->addWidget(open);
    stack->addWidget(closed);
    stack->addStretch(1);
    KORVELThemedRoot root(coordinator, true, content);
    root.resize(440, root.sizeHint().height() + 10);

    const KORVELTypography typography = root.typography();
    EXPECT_EQ(open->headerButton()->font(), typography.font(KORVELTextStyle::caption, KORVELFontWeight::bold, KORVELFontVariant::proportional));
    EXPECT_EQ(open->contentLabel()->font(), typography.font(KORVELTextStyle::callout, std::nullopt, KORVELFontVariant::proportional));
    const QColor secondary = open->contentLabel()->palette().color(QPalette::WindowText);
    // The expected alpha is relative to the root's own text colour, so the check still holds if a
    // skin uses a translucent one.
    EXPECT_NEAR(secondary.alphaF(), root.palette().color(QPalette::WindowText).alphaF() * 0.62, 0.005);

    saveGrab(root, "reasoning-disclosure");
    // The content spans the width inside the margins, and the literal markup is shown.
    EXPECT_EQ(open->contentLabel()->width(), open->width() - 18);
    EXPECT_TRUE(open->contentLabel()->text().contains("<b>x</b>"));
}
