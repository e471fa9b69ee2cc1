/*
 * Puts the maintenance status area over a real coordinator and checks what it shows while an
 * operation runs, after it ends and when its notice is long. Each test moves the coordinator
 * through begin, update and then finish or fail, lets Qt handle its queued events, and reads the
 * widgets back by object name. Time comes from a clock value in the fixture, so elapsed and
 * remaining times are exact and nothing sleeps. The revealer given to the area records paths in a
 * list, so no file manager opens.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Maintenance/MaintenanceStatusArea.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/SymbolIcon.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The area over a real coordinator in a themed root 720 wide, with a clock and a recording
// revealer of the test's own.
struct AreaFixture {
    // Members are built in this order: the folder and the executor come before the appearance and
    // maintenance coordinators that take them in their initialisers.
    QtMainExecutor executor;
    TemporaryFolder folder;
    KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
    KORVELMaintenanceCoordinator coordinator{executor};
    // The area reads this through a lambda, so assigning it moves the area's clock; the elapsed
    // text follows at the next refreshTimes().
    Date now{1000};
    std::vector<std::filesystem::path> revealed;
    QWidget* host = new QWidget();
    MaintenanceStatusArea* area = nullptr;
    // Declared last, so it is destroyed first, while the appearance coordinator handed to it still
    // exists.
    std::unique_ptr<KORVELThemedRoot> root;

    AreaFixture() {
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        // Both lambdas capture this, so a fixture has to stay at one address for as long as the
        // area lives.
        area = new MaintenanceStatusArea(
            coordinator, [this](const std::filesystem::path& path) { revealed.push_back(path); }, [this] { return now; }, host);
        layout->addWidget(area);
        // The stretch takes up the spare height of the 420 high root, leaving the area at the top.
        layout->addStretch(1);
        root = std::make_unique<KORVELThemedRoot>(appearance, false, host);
        root->resize(720, 420);
        root->show();
        settle();
    }
    // Handling one event can queue another, such as a layout pass after a label changes, hence
    // several rounds. It does not wait for time to pass.
    static void settle() {
        for (int i = 0; i < 4; ++i) QApplication::processEvents();
    }
    // Gives null for a hidden widget as well as for a missing one, so a null check below means
    // "not shown" and does not prove that the widget is gone. Visibility is judged relative to the
    // root, so an ancestor hidden inside it counts too.
    template <class T = QWidget>
    T* find(const char* name) const {
        T* found = area->findChild<T*>(name);
        return found != nullptr && found->isVisibleTo(root.get()) ? found : nullptr;
    }
    // A label that is hidden or missing reads as an empty string, so matching any non-empty text
    // also proves that the label is shown.
    QString text(const char* name) const {
        auto* label = find<QLabel>(name);
        return label ? label->text() : QString();
    }
    QString labelText() const { return text("maintenance-status-label-text"); }
    // GoogleTest's ASSERT macros need a void function and return only from that function: if
    // begin() is refused the test is marked failed, but its body carries on.
    void begin() {
        ASSERT_TRUE(coordinator.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", now));
        settle();
    }
};

}  // namespace

TEST(MaintenanceStatusArea, RunningShowsProgressTimesAndTheEstimateWhileItLiesAhead) {
    AreaFixture f;
    EXPECT_FALSE(f.area->isVisible());
    f.begin();
    ASSERT_TRUE(f.area->isVisible());
    EXPECT_EQ(f.text("maintenance-status-title"), "Data backup");
    EXPECT_EQ(f.labelText(), "In progress");
    ASSERT_NE(f.find<QPushButton>("toggle-maintenance-status-details"), nullptr);
    EXPECT_EQ(f.find<QPushButton>("toggle-maintenance-status-details")->text(), "Hide Details");
    EXPECT_EQ(f.find<QPushButton>("dismiss-maintenance-status"), nullptr);
    EXPECT_TRUE(f.area->isTimerRunning());
    // An indeterminate bar before any counts.
    ASSERT_NE(f.find<QProgressBar>("maintenance-status-progress"), nullptr);
    // Qt draws a progress bar as a busy indicator when its minimum and maximum are both 0.
    EXPECT_EQ(f.find<QProgressBar>("maintenance-status-progress")->maximum(), 0);

    // Two samples give the rate: 100 bytes in 0.4 s is 250 bytes a second, so the 900 bytes left
    // need 3.6 s.
    KORVELMaintenanceProgress progress{KORVELMaintenanceOperation::dataBackup, "Writing archive", "Sessions.json", 0, 1000,
                                       KORVELMaintenanceProgressUnit::bytes};
    f.coordinator.update(progress, f.now);
    progress.completed = 100;
    f.coordinator.update(progress, f.now.addingSeconds(0.4));
    f.now = f.now.addingSeconds(0.4);
    f.settle();
    EXPECT_EQ(f.text("maintenance-status-phase"), "Writing archive");
    EXPECT_EQ(f.text("maintenance-status-detail"), "Sessions.json");
    EXPECT_EQ(f.text("maintenance-status-count"), "100 bytes of 1 KB");
    EXPECT_EQ(f.find<QProgressBar>("maintenance-status-progress")->value(), 100);
    ASSERT_NE(f.find("maintenance-status-remaining"), nullptr);
    EXPECT_EQ(f.text("maintenance-status-remaining-time"), "0:00:04");  // 3.6 s, rounded up
    saveGrab(*f.root, "maintenance-status-running");

    // The timer reads the clock: at 65 s and 3,725 s; past the estimate the countdown goes.
    const Date started = *f.coordinator.startedAt();
    f.now = started.addingSeconds(65);
    f.area->refreshTimes();
    EXPECT_EQ(f.text("maintenance-status-elapsed"), "0:01:05");
    EXPECT_EQ(f.find("maintenance-status-remaining"), nullptr);
    f.now = started.addingSeconds(3725);
    f.area->refreshTimes();
    EXPECT_EQ(f.text("maintenance-status-elapsed"), "1:02:05");
    // Setting the clock back before the estimate brings the countdown back, so it is hidden by
    // comparing times and not dropped for good. The 0.2 s left rounds up to one second.
    f.now = f.coordinator.estimatedCompletionAt()->addingSeconds(-0.2);
    f.area->refreshTimes();
    EXPECT_EQ(f.text("maintenance-status-remaining-time"), "0:00:01");

    // Collapsed: "Show Details" and no details.
    QTest::mouseClick(f.find<QPushButton>("toggle-maintenance-status-details"), Qt::LeftButton);
    f.settle();
    // The collapsed state is kept in the coordinator, not just in the widget.
    EXPECT_TRUE(f.coordinator.isStatusCollapsed());
    EXPECT_EQ(f.find<QPushButton>("toggle-maintenance-status-details")->text(), "Show Details");
    EXPECT_EQ(f.find("maintenance-status-details"), nullptr);
    saveGrab(*f.root, "maintenance-status-collapsed");
    // Hidden, the timer stops.
    f.root->hide();
    // There is no settle() between these calls, so the timer has to stop and restart within hide()
    // and show() themselves.
    EXPECT_FALSE(f.area->isTimerRunning());
    f.root->show();
    EXPECT_TRUE(f.area->isTimerRunning());
    // A new operation after "Hide Details" starts expanded.
    f.coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
    f.settle();
    EXPECT_FALSE(f.area->isTimerRunning());
    // The finished operation was never dismissed, and begin() must still accept a new one.
    f.begin();
    EXPECT_EQ(f.find<QPushButton>("toggle-maintenance-status-details")->text(), "Hide Details");
    EXPECT_NE(f.find("maintenance-status-details"), nullptr);
}

TEST(MaintenanceStatusArea, FinishedStatesShowTheirLabelNoticeAndActions) {
    {
        // A fresh fixture for each outcome, so no notice, path or collapsed state carries over.
        AreaFixture f;
        f.begin();
        f.coordinator.notice.set(std::string("Backup validated. Saved as KORVEL-Backup.zip."));
        // The space and angle brackets must reach the revealer unchanged. The file need not exist,
        // as the path is only recorded.
        f.coordinator.revealURL.set(std::filesystem::path("/home/user/Backups/KORVEL Backup <1>.zip"));
        f.coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
        f.settle();
        EXPECT_EQ(f.labelText(), "Completed");
        EXPECT_EQ(SymbolIcon::symbolOf(*f.area->findChild<QLabel*>("maintenance-status-label-icon")), "checkmark.circle.fill");
        EXPECT_EQ(f.text("maintenance-operation-notice"), "Backup validated. Saved as KORVEL-Backup.zip.");
        auto* show = f.find<QPushButton>("show-maintenance-result-in-finder");
        ASSERT_NE(show, nullptr);
        EXPECT_EQ(show->text(), "Show in File Manager");
        EXPECT_EQ(SymbolIcon::symbolOf(*show), "folder");
        ASSERT_NE(f.find<QPushButton>("dismiss-maintenance-status"), nullptr);
        saveGrab(*f.root, "maintenance-status-completed");
        QTest::mouseClick(show, Qt::LeftButton);
        EXPECT_EQ(f.revealed, std::vector<std::filesystem::path>{"/home/user/Backups/KORVEL Backup <1>.zip"});
        QTest::mouseClick(f.find<QPushButton>("dismiss-maintenance-status"), Qt::LeftButton);
        f.settle();
        // Dismissing clears the coordinator's progress as well as hiding the area.
        EXPECT_FALSE(f.coordinator.progress());
        EXPECT_FALSE(f.area->isVisible());
    }
    {
        AreaFixture f;
        f.begin();
        f.coordinator.fail(KORVELBackupError::invalidSelection());
        f.settle();
        EXPECT_EQ(f.labelText(), "Failed");
        EXPECT_EQ(SymbolIcon::symbolOf(*f.area->findChild<QLabel*>("maintenance-status-label-icon")), "exclamationmark.triangle.fill");
        // The notice was not set by the test: fail() takes it from the error.
        EXPECT_EQ(f.text("maintenance-operation-notice"), "Select at least one backup category.");
        EXPECT_EQ(f.find("show-maintenance-result-in-finder"), nullptr);
        const QColor red = f.area->findChild<QLabel*>("maintenance-status-label-text")->palette().color(QPalette::WindowText);
        // Loose bounds on the channels, so the theme's exact shade of red can change without
        // breaking the test.
        EXPECT_GT(red.red(), 150);
        EXPECT_LT(red.green(), 100);
        saveGrab(*f.root, "maintenance-status-failed");
    }
    {
        AreaFixture f;
        f.begin();
        // Goes through the same fail() as the error above; the type of the exception alone turns
        // the outcome into "Cancelled", with no details to expand.
        f.coordinator.fail(CancellationError());
        f.settle();
        EXPECT_EQ(f.labelText(), "Cancelled");
        EXPECT_EQ(SymbolIcon::symbolOf(*f.area->findChild<QLabel*>("maintenance-status-label-icon")), "minus.circle");
        EXPECT_EQ(f.find("toggle-maintenance-status-details"), nullptr);
        EXPECT_EQ(f.find("maintenance-status-details"), nullptr);
        EXPECT_NE(f.find("dismiss-maintenance-status"), nullptr);
        saveGrab(*f.root, "maintenance-status-cancelled");
    }
}

TEST(MaintenanceStatusArea, LongNoticesScrollInA160PointBoxAndTagsShowAsText) {
    AreaFixture f;
    f.begin();
    QStringList lines;
    for (int i = 1; i <= 40; ++i) lines << QString("Line %1 of the report").arg(i);
    f.coordinator.notice.set(lines.join('\n').toStdString());
    f.coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
    f.settle();
    auto* scroll = f.find<QScrollArea>("maintenance-status-details-scroll");
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->height(), 160);
    // A maximum above 0 means the text is taller than the viewport, so the 40 lines really
    // overflow the box.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);

    // Runs on the same fixture, so the scroll box left by the long notice has to go again for a
    // short one.
    f.begin();
    f.coordinator.notice.set(std::string("<b>x</b>"));
    f.coordinator.finish(KORVELMaintenanceCoordinator::Outcome::failed);
    f.settle();
    EXPECT_EQ(f.find("maintenance-status-details-scroll"), nullptr);
    auto* notice = f.find<QLabel>("maintenance-operation-notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), "<b>x</b>");
    // QLabel's text() returns the raw string even when it is drawn as rich text, so the comparison
    // above would pass with a bold x. The format is what proves that the tags show.
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);
    EXPECT_TRUE(notice->textInteractionFlags() & Qt::TextSelectableByMouse);
}
