/*
 * Drives the pause and resume control against a real reader service whose speech comes from a
 * scripted driver. The fixture builds the reader and its actions first, then button() places a new
 * control in a new window, and the tests change the reader and compare what the control shows.
 * Work on the reader and most work on widgets goes through onMain, with results carried out by
 * reference. The tests share one window and one current control, so a second button() call ends
 * the life of the first control.
 */
#include <gtest/gtest.h>

// Before any Qt header: the scripted driver has a member named like Qt's `emit` keyword.
#include "Support/ReaderServiceFixture.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

#include "Support/Artifacts.h"
#include "Views/Companion/CompanionHoverLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/ReaderMessageActions.h"
#include "Views/Workspace/ReaderPauseResumeButton.h"

using namespace korvel;

namespace {

const std::string subject = "KORVEL\u2019s reply";

// The control over a real Reader on the scripted driver, in a window of its own.
class ReaderPauseResumeButtonTest : public test::ReaderServiceTest {
protected:
    void SetUp() override {
        make();
        // The actions refer to the reader that make() has just created, so this must come after
        // make().
        onMain([&] { actions = readerMessageActions(*reader); });
    }
    void TearDown() override {
        // The window takes the control inside it along, and both are destroyed on the main
        // executor while the reader still exists.
        onMain([&] { window.reset(); });
    }

    ReaderPauseResumeButton& button(const std::string& sourceID, bool showsTitle) {
        onMain([&] {
            // Assigning the new window destroys the previous one with its control. A reference
            // returned by an earlier button() call dangles from here on, while the control member
            // is renewed on the next line.
            window = std::make_unique<QWidget>();
            control = new ReaderPauseResumeButton(actions, sourceID, subject, "reader-pause-resume", showsTitle, executor, window.get());
            window->show();
        });
        return *control;
    }
    bool perform() {
        bool result = false;
        onMain([&] {
            result = control->perform();
            // The result is taken before the refresh, which then brings name, symbol and
            // description up to date for a following shown().
            control->refresh();
        });
        return result;
    }
    std::optional<std::string> pausedSource() {
        std::optional<std::string> source;
        onMain([&] { source = reader->pausedSourceID(); });
        return source;
    }
    ReaderActivity activity() {
        ReaderActivity value;
        onMain([&] { value = reader->activity(); });
        return value;
    }
    // Label, symbol and accessible value as the control shows them now.
    std::string shown() const {
        if (control->isHidden()) return "hidden";
        return control->accessibleName().toStdString() + " | " + control->property(SymbolIcon::symbolProperty).toString().toStdString() + " | " +
               control->accessibleDescription().toStdString();
    }

    MessageReaderActions actions;
    std::unique_ptr<QWidget> window;
    ReaderPauseResumeButton* control = nullptr;
};

TEST_F(ReaderPauseResumeButtonTest, ShowsOnlyForTheSourceTheReaderIsOn) {
    // No source: never shown, nothing to do.
    button("", false);
    EXPECT_EQ(shown(), "hidden");
    EXPECT_FALSE(perform());

    // The Reader idle, then on another source: hidden, and the Reader is not asked.
    button("R", false);
    EXPECT_EQ(shown(), "hidden");
    EXPECT_FALSE(perform());
    onMain([&] { reader->start("other", "A sentence to read.", false); });
    onMain([&] { control->refresh(); });
    EXPECT_EQ(shown(), "hidden");
    // The reader is busy here, but with "other", so a control for "R" must refuse and leave that
    // reading unpaused.
    EXPECT_FALSE(perform());
    EXPECT_EQ(pausedSource(), std::nullopt);
}

TEST_F(ReaderPauseResumeButtonTest, PausesAndResumesTheReadingOfItsSource) {
    ReaderPauseResumeButton& titled = button("R", true);
    onMain([&] {
        reader->toggleMessage("R", "Pay 3.", true);
        titled.refresh();
    });
    // Streaming text leaves the reader waiting for more, and that state can already be paused. The
    // driver has not been started at this point.
    ASSERT_EQ(activity(), ReaderActivity::waitingForMoreText("R"));
    EXPECT_EQ(shown(), "Pause reading " + subject + " | pause.fill | Reading");
    EXPECT_EQ(titled.text().toStdString(), "Pause reading " + subject);

    // No refresh() follows this click, so the new texts must come from the control's own handling.
    // The resume below goes through perform() instead, which covers the second way in.
    onMain([&] { titled.click(); });
    EXPECT_EQ(pausedSource(), "R");
    bool paused = false;
    onMain([&] { paused = titled.isPaused(); });
    EXPECT_TRUE(paused);
    EXPECT_EQ(shown(), "Resume reading " + subject + " | play.fill | Paused");
    onMain([&] { test::saveGrab(*window, "reader-pause-control"); });

    EXPECT_TRUE(perform());
    EXPECT_EQ(pausedSource(), std::nullopt);
    EXPECT_EQ(shown(), "Pause reading " + subject + " | pause.fill | Reading");

    // A Reader that refuses passes its refusal on.
    onMain([&] {
        reader->start("R", "A longer sentence the synthesiser is speaking now.", false);
        driver->start();
    });
    // Set once the reading is under way, so the refusal comes from the driver. The control must
    // then return false and the source must not count as paused.
    driver->refusesPause = true;
    EXPECT_FALSE(perform());
    EXPECT_EQ(pausedSource(), std::nullopt);
}

TEST_F(ReaderPauseResumeButtonTest, WithoutATitleTheHelpHoverLabelAndNameAgree) {
    ReaderPauseResumeButton& iconOnly = button("R", false);
    onMain([&] {
        reader->toggleMessage("R", "Pay 3.", true);
        iconOnly.refresh();
    });
    ASSERT_NE(iconOnly.hoverLabel(), nullptr);
    EXPECT_EQ(iconOnly.toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(iconOnly.hoverLabel()->edge(), CompanionHoverLabelEdge::trailing);
    EXPECT_EQ(iconOnly.hoverLabel()->topClearance(), 8);
    // The first round compares the pause wording and then pauses; the second compares the resume
    // wording and then resumes. A text that is set once and not updated would fail in the second
    // round.
    for (int round = 0; round < 2; ++round) {
        const QString label = iconOnly.accessibleName();
        EXPECT_EQ(iconOnly.toolTip(), label);
        EXPECT_EQ(iconOnly.hoverLabel()->text(), label);
        EXPECT_TRUE(perform());
    }
    // A control that shows its title has no hover label. This call also replaces the window, so
    // iconOnly must not be used after it.
    EXPECT_EQ(button("R", true).hoverLabel(), nullptr);

    // The label lives in the window; it goes with its control.
    button("R", false);
    // QPointer becomes null when the label is destroyed, so the check below never touches freed
    // memory.
    QPointer<const CompanionHoverLabel> label = control->hoverLabel();
    onMain([&] {
        delete control;
        // Deferred deletions normally wait for the event loop. Sending them here makes the check
        // hold whether the label is deleted at once or through deleteLater().
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    EXPECT_TRUE(label.isNull());
}

}  // namespace
