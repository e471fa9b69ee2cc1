/*
 * Checks the widget that shows a request's progress as title, count, bar and a status line that
 * keeps ageing between updates. The view reads time through a function passed to it, so the tests
 * set the time by hand while a real timer or a direct refresh() triggers the redraw. A new
 * progress value resets the time of receipt; elapsed time and age are then worked out from that
 * moment. Further tests cover the bar by stage, the single accessible element, and the themed
 * fonts and widths.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <memory>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/RuntimeRequestProgressView.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// A clock the test moves by hand.
struct TestClock {
    double now = 1000;
    RuntimeRequestProgressView::Clock function() {
        // The function holds a pointer to this clock and reads it at each call. The clock must
        // therefore outlive the view and stay where it is, which is why the tests declare it
        // first.
        return [this] { return Date{now}; };
    }
};

RuntimeRequestProgress reading(std::int64_t completed, double elapsed) {
    return RuntimeRequestProgress{RuntimeRequestProgressStage::readingInput, completed, 4000, elapsed};
}

}  // namespace

TEST(RuntimeRequestProgressView, StatusLineCountsOnFromTheRuntimeAndFromTheLastValue) {
    TestClock clock;
    RuntimeRequestProgressView view(reading(24, 10), clock.function());
    EXPECT_EQ(view.objectName(), "request-runtime-progress");
    // The time of receipt is taken from the clock when the view is constructed.
    EXPECT_EQ(view.receivedAt(), Date{1000});
    EXPECT_EQ(view.titleLabel()->text(), "Reading input");
    EXPECT_EQ(view.countLabel()->text(), "24 of 4,000 tokens");
    EXPECT_EQ(view.statusText(), "Elapsed 10s \u00B7 2.4 tokens/s at last update \u00B7 Last update 0s ago");
    EXPECT_EQ(view.refreshTimer().interval(), 1000);
    EXPECT_TRUE(view.refreshTimer().isActive());

    // Two seconds later (on the view's clock) the schedule fires; the elapsed time runs on from
    // the runtime's figure.
    clock.now = 1002;
    QSignalSpy ticks(&view.refreshTimer(), &QTimer::timeout);
    // The wait runs the event loop until the real one-second timer fires, with room for a slow
    // machine. The age comes from the test clock, so it is 1002 - 1000 = 2 however long the wait
    // lasts.
    ASSERT_TRUE(ticks.wait(3000));
    // Elapsed is the runtime's 10 s plus the age of 2 s. The rate stays at 24 / 10 = 2.4, because
    // it belongs to the last update and isn't divided by the running time.
    EXPECT_EQ(view.statusText(), "Elapsed 12s \u00B7 2.4 tokens/s at last update \u00B7 Last update 2s ago");

    // The same value again keeps its age; a new value starts it again.
    view.setProgress(reading(24, 10));
    // Restarting the age for an equal value would hide that the runtime has reported nothing new.
    EXPECT_EQ(view.receivedAt(), Date{1000});
    view.setProgress(reading(1200, 11));
    EXPECT_EQ(view.receivedAt(), Date{1002});
    EXPECT_EQ(view.countLabel()->text(), "1,200 of 4,000 tokens");
    // The reported 11 s replaces the running figure of 12 s, so the elapsed time may step back on
    // an update. The rate is 1200 / 11 = 109.09, shown as 109.1.
    EXPECT_EQ(view.statusText(), "Elapsed 11s \u00B7 109.1 tokens/s at last update \u00B7 Last update 0s ago");

    // A clock that went back counts no negative age.
    clock.now = 990;
    view.refresh();
    // The raw age would be 990 - 1002 = -12. Held at zero, it also keeps the elapsed time from
    // falling below the reported 11 s.
    EXPECT_EQ(view.statusText(), "Elapsed 11s \u00B7 109.1 tokens/s at last update \u00B7 Last update 0s ago");
}

TEST(RuntimeRequestProgressView, BarExceptWhileGeneratingAndTwoPartsWithoutARate) {
    TestClock clock;
    RuntimeRequestProgressView view(reading(0, 10), clock.function());
    view.resize(360, view.sizeHint().height());
    EXPECT_TRUE(view.progressBar()->isVisibleTo(&view));
    EXPECT_EQ(view.progressBar()->maximum(), 4000);
    EXPECT_EQ(view.progressBar()->value(), 0);
    EXPECT_EQ(view.progressBar()->accessibleName(), "Reading input");
    EXPECT_EQ(view.progressBar()->accessibleDescription(), "0 of 4,000 tokens");
    // With no completed units the rate part is left out together with its separator. The update
    // below, with units but no elapsed time, does the same.
    EXPECT_EQ(view.statusText(), "Elapsed 10s \u00B7 Last update 0s ago");
    view.setProgress(reading(24, 0));
    EXPECT_EQ(view.statusText(), "Elapsed 0s \u00B7 Last update 0s ago");
    EXPECT_EQ(view.progressBar()->value(), 24);

    view.setProgress(RuntimeRequestProgress{RuntimeRequestProgressStage::generating, 1200, 4000, 30});
    // While generating, the total is a limit, so a bar would suggest a share of work done that
    // isn't known.
    EXPECT_FALSE(view.progressBar()->isVisibleTo(&view));
    EXPECT_EQ(view.titleLabel()->text(), "Generating response");
    EXPECT_EQ(view.countLabel()->text(), "1,200 tokens \u00B7 limit 4,000");
    EXPECT_EQ(view.statusText(), "Elapsed 30s \u00B7 40.0 tokens/s at last update \u00B7 Last update 0s ago");

    view.setProgress(RuntimeRequestProgress{RuntimeRequestProgressStage::analyzingImages, 1, 3, 2});
    // The bar must come back when a later stage has a total to reach, so its visibility is decided
    // on each update.
    EXPECT_TRUE(view.progressBar()->isVisibleTo(&view));

    // Counts beyond the bar's int range keep their share.
    view.setProgress(RuntimeRequestProgress{RuntimeRequestProgressStage::readingInput, 3'000'000'000, 6'000'000'000, 2});
    // Both counts exceed 2147483647, the largest value a 32-bit int holds, so they have to be
    // scaled by the same factor. The ratio is compared, not the scaled numbers: 3 of 6 thousand
    // million is 0.5.
    EXPECT_NEAR(double(view.progressBar()->value()) / view.progressBar()->maximum(), 0.5, 1e-6);
}

TEST(RuntimeRequestProgressView, OneAccessibleElementWithTheCombinedTexts) {
    TestClock clock;
    RuntimeRequestProgressView view(reading(24, 10), clock.function());
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(element, nullptr);
    // Having no children keeps a screen reader from visiting the labels and the bar separately;
    // their texts are joined in the name below.
    EXPECT_EQ(element->childCount(), 0);
    EXPECT_EQ(element->text(QAccessible::Name),
              "Reading input, 24 of 4,000 tokens, Elapsed 10s \u00B7 2.4 tokens/s at last update \u00B7 Last update 0s ago");
    EXPECT_EQ(element->text(QAccessible::Value), "24 of 4,000 tokens");
}

TEST(RuntimeRequestProgressView, TakesTheThemedTypographyAndLooksRight) {
    TemporaryFolder folder;
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator coordinator(defaults);
    coordinator.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    coordinator.setFontSize(KORVELFontSize::large);

    TestClock clock;
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(18);
    // This local name hides the reading() helper for the rest of the test, so the progress values
    // are written out in full.
    auto* reading = new RuntimeRequestProgressView(RuntimeRequestProgress{RuntimeRequestProgressStage::readingInput, 1200, 4000, 10},
                                                   clock.function());
    auto* generating = new RuntimeRequestProgressView(
        RuntimeRequestProgress{RuntimeRequestProgressStage::generating, 240, 4000, 12}, clock.function());
    stack->addWidget(reading);
    stack->addWidget(generating);
    KORVELThemedRoot root(coordinator, true, content);
    root.resize(420, root.sizeHint().height());

    const KORVELTypography typography = root.typography();
    EXPECT_EQ(reading->titleLabel()->font(), typography.font(KORVELTextStyle::caption, KORVELFontWeight::bold, KORVELFontVariant::proportional));
    EXPECT_EQ(reading->countLabel()->font(), typography.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::monospaced));
    EXPECT_EQ(reading->statusLabel()->font(), typography.font(KORVELTextStyle::caption2, std::nullopt, KORVELFontVariant::monospaced));
    EXPECT_LT(reading->statusLabel()->palette().color(QPalette::WindowText).alphaF(), 1.0);

    // Both views read the same clock, so one step ages them together: their elapsed times become
    // 10 + 3 = 13 s and 12 + 3 = 15 s. No event loop is run for the timers here, hence the direct
    // refresh() calls.
    clock.now += 3;
    reading->refresh();
    generating->refresh();
    saveGrab(root, "request-progress");
    // The count stays whole beside the title.
    EXPECT_GE(reading->countLabel()->width(), reading->countLabel()->sizeHint().width());
    // A width below the size hint would cut the status text off; the large font in a 420 pixel
    // window makes that the tight case.
    EXPECT_GE(reading->statusLabel()->width(), reading->statusLabel()->sizeHint().width());
}
