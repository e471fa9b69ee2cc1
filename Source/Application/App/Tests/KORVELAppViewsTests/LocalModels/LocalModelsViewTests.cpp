/*
 * Tests the local models pane and its sheets against a scripted library that records calls and
 * publishes whatever state a test sets. The fixture's make() builds a pane whose budget, memory
 * sample, clock, geometry, timer and alerts all come from fixture members, so a test changes a
 * member or a library value, calls settle(), and reads the widgets by object name. User actions
 * are sent as clicks and key presses and are checked through the recorded calls, the removed ids,
 * the opened links and the alerts shown. Widgets are rebuilt and deleted while events are
 * processed, so pointers to them must be looked up again after a change.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCataloguePresentation.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/MnemonicText.h"
#include "Support/CatalogueModelFixture.h"
#include "Support/NemotronTestPin.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/LocalModelStatusBadge.h"
#include "Views/LocalModels/LocalModelsView.h"
#include "Views/LocalModels/ModelCapacityEvidenceView.h"
#include "Views/LocalModels/ModelCatalogueOverview.h"
#include "Views/LocalModels/ModelCatalogueOverviewRow.h"
#include "Views/LocalModels/ModelDetailsBlock.h"
#include "Views/LocalModels/ModelDetailsSheet.h"
#include "Views/LocalModels/ModelDownloadActivityPanel.h"
#include "Views/LocalModels/NemotronModelOptionsView.h"
#include "Views/Shell/RepeatingTimer.h"

namespace korvel {
namespace {

using test::catalogueTestModel;
constexpr std::uint64_t GiB = 1073741824ULL;

// A timer the test ticks by hand.
class ManualTimer final : public RepeatingTimer {
public:
    // Keeps the job without running it, so starting the timer takes no memory sample by itself.
    // The interval is only stored, for a test to compare.
    void start(std::chrono::milliseconds interval, std::function<void()> job) override {
        interval_ = interval;
        job_ = std::move(job);
        running_ = true;
    }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    void tick() {
        // A stopped timer keeps its job but ignores ticks. The memory test relies on this to show
        // that hiding the pane has called stop().
        if (running_ && job_) job_();
    }
    std::chrono::milliseconds interval_{0};

private:
    std::function<void()> job_;
    bool running_ = false;
};

// One presented alert: its title, the owner's object name and the buttons.
struct Shown {
    std::string title;
    std::string owner;
    std::vector<std::string> buttons;
};

// Member order matters here. The defaults file lives in the folder, the coordinator reads the
// defaults and the library posts to the executor, so they are declared in that order. The root
// comes after them and is therefore destroyed before the objects its pane refers to.
class LocalModelsViewTests : public ::testing::Test {
public:
    test::TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator coordinator{defaults};
    OwningThreadExecutor main;
    test::ScriptedLocalModelLibrary library{main};
    std::int64_t budget = 16;
    int budgetCalls = 0;
    std::vector<std::string> removed;
    int closes = 0;
    int samples = 0;
    SystemMemorySnapshot sample{17179869184ULL, 0};
    // A bare pointer to the timer that the current pane was given. A further make() points it at
    // the new pane's timer, and it must not be used once the pane is gone.
    ManualTimer* timer = nullptr;
    // The pane asks for this through a callback, so a test may assign new values after make() and
    // the next sheet that opens is sized from them.
    ModelDetailsGeometry geometry{PaneSize{1000, 700}, PaneSize{1440, 875}, std::nullopt};
    std::vector<std::map<std::string, QRectF>> frames;
    std::vector<Shown> shown;
    // The button the scripted user picks, by title; "" picks the first.
    std::string answer;
    std::vector<QUrl> opened;
    std::unique_ptr<KORVELThemedRoot> root;
    LocalModelsView* view = nullptr;

    void SetUp() override {
        CuratedModelCatalogue catalogue;
        catalogue.acknowledgementVersion = "1";
        catalogue.models = {catalogueTestModel("CM-a", "Alpha"), catalogueTestModel("CM-b", "Beta"), catalogueTestModel("CM-c", "Gamma")};
        // The models sit on the edge of the default 16 GiB budget. Alpha needs exactly 16 GiB and
        // fits, Beta needs one byte more and does not, and Gamma has no profile and so is left out
        // of the envelope count. The summary then reads 1 of 2.
        catalogue.models[0].runtimeProfile->requiredBytes = 16 * GiB;
        catalogue.models[1].runtimeProfile->requiredBytes = 16 * GiB + 1;
        catalogue.models[2].runtimeProfile.reset();
        library.catalogueValue.set(catalogue);
    }
    void TearDown() override {
        // The root goes first and settle() follows, so deletions that the pane has deferred run
        // while the library and the executor still exist.
        root.reset();
        settle();
    }

    // Builds a fresh pane over the same library, defaults and counters, and may be called more
    // than once in a test. What the library holds carries over, and so do counters such as closes;
    // what the old pane kept in its own state does not.
    LocalModelsView& make(bool standalone = false, bool withClose = true, bool observes = false, int width = 1000) {
        LocalModelsView::Inputs inputs;
        inputs.library = &library;
        inputs.localMemoryBudgetGiB = [this] {
            ++budgetCalls;
            return budget;
        };
        inputs.designateFallback = [](const CuratedModel&) {};
        inputs.removeManaged = [this](const CuratedModel& model) { removed.push_back(model.id); };
        // Without this the close action stays empty, which is the case where Done has to close the
        // window itself.
        if (withClose) inputs.close = [this] { ++closes; };
        inputs.showsNavigationChrome = standalone;
        if (observes) inputs.detailsLayoutObserver = [this](const std::map<std::string, QRectF>& map) { frames.push_back(map); };
        LocalModelsView::Environment environment;
        environment.sampleMemory = [this] {
            ++samples;
            return sample;
        };
        auto manual = std::make_unique<ManualTimer>();
        // The address is taken before the move, because the unique_ptr is empty afterwards.
        timer = manual.get();
        environment.memoryTimer = std::move(manual);
        environment.detailsGeometry = [this] { return geometry; };
        environment.optionsDefaults = defaults;
        environment.openURL = [this](const QUrl& url) { opened.push_back(url); };
        environment.nemotronPin = test::nemotronTestPin();
        // A fixed instant keeps anything the pane derives from the time the same on each run.
        environment.now = [] { return Date::fromUnixTime(1'800'000'000); };
        view = new LocalModelsView(std::move(inputs), std::move(environment));
        view->setAlertScript([this](const KORVELAlert& alert, QMessageBox& box) {
            // The parent's object name tells which widget presented the alert, the pane or the
            // details sheet. An alert box without a parent is recorded with an empty owner.
            Shown entry{alert.messageText, box.parentWidget() ? box.parentWidget()->objectName().toStdString() : "", alert.buttons};
            shown.push_back(entry);
            for (std::size_t index = 0; index < alert.buttons.size(); ++index) {
                // The title must match in full. With the buttons Cancel and "Delete 4 GB", the
                // answer "Delete 4 GB" returns index 1, while an answer that matches neither falls
                // through to index 0, which is Cancel.
                if (alert.buttons[index] == answer) return KORVELAlertResponse{index, false};
            }
            return KORVELAlertResponse{0, false};
        });
        // The assignment destroys the previous root only now, after the new view has been built,
        // so for a short time two panes share the library.
        root = std::make_unique<KORVELThemedRoot>(coordinator, true, view);
        root->resize(width, 900);
        root->show();
        settle();
        return *view;
    }
    // Brings the widgets up to date after a change. Deferred deletes are sent by hand because
    // processEvents, when called outside a running event loop, leaves them queued. Three rounds
    // let work posted by one round be handled in the next, and the short wait at the end gives
    // brief timers a chance to fire.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        QTest::qWait(5);
    }
    // Returns the first widget of that name and type that is not hidden within the root, or null.
    // Hidden widgets are skipped, so null means that the user would not see one, not that none
    // exists. Visibility is judged relative to the root and does not depend on the root itself
    // being shown.
    template <class W>
    W* find(const char* name) const {
        for (W* found : root->findChildren<W*>(name)) {
            if (found->isVisibleTo(root.get())) return found;
        }
        return nullptr;
    }
    QString text(const char* name) const {
        auto* label = find<QLabel>(name);
        // The marker stands in for a missing label, so a comparison fails with a readable text
        // instead of dereferencing null.
        return label ? label->text() : QString("<none>");
    }
    // Gives null when no sheet came up, as with an unknown id, so callers check the result before
    // using it. The pointer is good only until the sheet closes.
    ModelDetailsSheet* open(const std::string& id) {
        view->presentModelDetails(id);
        settle();
        return view->detailsSheet();
    }
    // A sheet must be open, since its Done button is used without a check. After the call,
    // pointers to the sheet and its children are no longer valid, because settle() runs the
    // deferred deletes.
    void closeSheet() {
        QTest::mouseClick(view->detailsSheet()->doneButton(), Qt::LeftButton);
        settle();
    }
};

// Keeps two counts apart. An envelope that fits the budget is not yet an eligible download: at 16
// GiB one envelope fits, and yet the capacity line reports 0 models. The strings are compared in
// full where the wording matters and by their start where only the number does.
TEST_F(LocalModelsViewTests, CapacityBlockOnboardingAndToggle) {
    make();
    EXPECT_EQ(text("local-model-envelope-summary"),
              "1 of 2 individual envelopes fit. Minimum Local budget in the table is the configured budget required for download; "
              "actual runtime admission is checked again.");
    EXPECT_TRUE(text("local-model-capacity-summary").startsWith("Configured Local budget: 16 GiB \u00b7 0 models"));

    // At 32 GiB both envelopes fit and both models may be downloaded.
    budget = 32;
    // Assigning to the budget signals nothing to the pane. Publishing any library value makes it
    // refresh and ask the budget callback again, and the notice is used here for that purpose
    // alone.
    library.downloadQueueNoticeValue.set("poke");
    settle();
    EXPECT_TRUE(text("local-model-envelope-summary").startsWith("2 of 2 individual"));
    const auto rows = ModelCataloguePresentation::rows(library, 32, "en_US");
    const auto eligible = std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.canInstall; });
    // The expected count comes from the same presentation code that feeds the rows, so it has to
    // be checked against zero; otherwise the line below could agree with an empty result.
    ASSERT_GT(eligible, 0);
    const QString budgetLine = QString::fromStdString("Configured Local budget: 32 GiB \u00b7 " + std::to_string(eligible) + " models eligible for download");
    EXPECT_EQ(text("local-model-capacity-summary"), budgetLine);
    EXPECT_EQ(find<QLabel>("local-model-capacity-summary")->toolTip(),
              "Adjust the Local budget in Settings \u2192 Models \u2192 Memory if your computer has sufficient capacity.");
    // The fixture's sample is 17179869184 bytes, and divided by 1073741824 that gives 16.0. The
    // available figure of 0 is printed as 0.0 and not left out.
    EXPECT_EQ(text("local-model-system-memory-summary"), "Computer: 16.0 GiB physical \u00b7 0.0 GiB currently available (approx.)");
    EXPECT_EQ(text("local-model-onboarding"),
              "Each model is offered separately under its publisher\u2019s licence and applicable terms. Review them before authorizing a download.");
    EXPECT_GT(budgetCalls, 0);

    // Search and filter hide rows; the eligible count stays.
    auto* search = find<QLineEdit>("catalogue-search");
    search->setFocus();
    QTest::keyClicks(search, "zzz");
    settle();
    EXPECT_NE(find<QWidget>("catalogue-no-results"), nullptr);
    EXPECT_EQ(text("local-model-capacity-summary"), budgetLine);

    // The toggle calls the library and keeps showing what the library holds (as during maintenance).
    auto* toggle = find<QCheckBox>("automatic-model-download-resume");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), "Automatically resume interrupted downloads");
    EXPECT_TRUE(toggle->isChecked());
    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Space);
    settle();
    EXPECT_EQ(library.calls, (std::vector<std::string>{"setAutomaticallyResumesInterruptedDownloads off"}));
    EXPECT_TRUE(toggle->isChecked());
    // The click above was only recorded, so the box went back to what the library holds.
    // Publishing the new value is what finally unticks it.
    library.automaticallyResumesValue.set(false);
    settle();
    EXPECT_FALSE(toggle->isChecked());

    // A negative budget reads 0.
    budget = -3;
    library.downloadQueueNoticeValue.set("poke again");
    settle();
    EXPECT_TRUE(text("local-model-capacity-summary").startsWith("Configured Local budget: 0 GiB \u00b7 "));
    EXPECT_TRUE(text("local-model-envelope-summary").startsWith("0 of 2 individual"));
}

TEST_F(LocalModelsViewTests, WithoutACatalogueOnlyTheUnavailableState) {
    // Both values are set before the pane exists, so the alert must come from what the pane finds
    // when it is first shown and not from a later change.
    library.catalogueValue.set(std::nullopt);
    library.errorMessageValue.set("The curated model catalogue failed validation.");
    answer = "OK";
    make();
    // The pane's alert showed the message and OK cleared it.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Model Installation");
    EXPECT_EQ(shown[0].owner, "local-models-view");
    EXPECT_FALSE(library.errorMessage());
    EXPECT_EQ(text("local-models-unavailable-title"), "Catalogue Unavailable");
    // The generic sentence appears because the answered alert has already cleared the library's
    // message.
    EXPECT_EQ(text("local-models-unavailable-description"), "KORVEL failed closed.");
    EXPECT_EQ(find<QWidget>("local-model-capacity-summary"), nullptr);
    EXPECT_EQ(find<QWidget>("automatic-model-download-resume"), nullptr);
    EXPECT_EQ(find<QWidget>("model-catalogue-overview"), nullptr);

    // While the message stands the description shows it.
    view->setAlertScript(nullptr);
    // With no script in place nothing answers for the user, so the message stays in the library
    // and the description can be read while it is set.
    library.errorMessageValue.set("The curated model catalogue failed validation.");
    QCoreApplication::processEvents();
    EXPECT_EQ(text("local-models-unavailable-description"), "The curated model catalogue failed validation.");
    test::saveGrab(*root, "local-models-unavailable");
    // Takes the message back by hand, as the scripted answer did earlier, so that no error is
    // pending when the pane is torn down.
    library.errorMessageValue.set(std::nullopt);
}

TEST_F(LocalModelsViewTests, MemoryIsSampledOnShowAndEveryTickWhileShown) {
    make();
    // Later checks count from this number, because the samples taken while the pane is built and
    // shown are only bounded from below.
    const int afterShow = samples;
    EXPECT_GE(afterShow, 2);  // the state's own sample, then one on show
    ASSERT_TRUE(timer->isRunning());
    EXPECT_EQ(timer->interval_, std::chrono::milliseconds(2000));
    // A new sample changes nothing on screen until the pane reads it. The tick does that, and the
    // text then moves from 16.0 to 32.0 and from 0.0 to 5.0.
    sample = {32 * GiB, 5 * GiB};
    timer->tick();
    EXPECT_EQ(samples, afterShow + 1);
    EXPECT_EQ(text("local-model-system-memory-summary"), "Computer: 32.0 GiB physical \u00b7 5.0 GiB currently available (approx.)");
    timer->tick();
    EXPECT_EQ(samples, afterShow + 2);
    root->hide();
    settle();
    EXPECT_FALSE(timer->isRunning());
    // This tick must have no effect. If hiding the pane had left the timer running, the stored job
    // would run and the count would go up.
    timer->tick();
    EXPECT_EQ(samples, afterShow + 2);
    root->show();
    settle();
    // The third sample comes from showing the pane again, without a tick: two ticks and one show
    // make three.
    EXPECT_EQ(samples, afterShow + 3);
    EXPECT_TRUE(timer->isRunning());
}

TEST_F(LocalModelsViewTests, DetailsSheetSizeNoteAndUnknownIDs) {
    make(false, true, true);
    view->presentModelDetails("CM-unknown");
    settle();
    EXPECT_EQ(view->detailsSheet(), nullptr);
    // An unknown id opens nothing and also leaves the stored sheet size as it was before a sheet
    // had been opened.
    EXPECT_EQ(view->state().detailSheetSize, (PaneSize{760, 680}));

    struct Case {
        PaneSize content;
        QSize expected;
    };
    // The three cases cover the ceiling, the plain case and the floor. A content of 1000 by 700
    // gives 820 by 660, with the width capped and the height 40 less than the window. 500 by 400
    // loses 40 both ways and gives 460 by 360. 300 by 300 would come to 260, which is raised to
    // 320.
    for (const Case& c : {Case{{1000, 700}, {820, 660}}, Case{{500, 400}, {460, 360}}, Case{{300, 300}, {320, 320}}}) {
        geometry.keyWindowContent = c.content;
        ModelDetailsSheet* sheet = open("CM-a");
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->size(), c.expected);
        EXPECT_EQ(sheet->objectName(), "model-details-sheet");
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        closeSheet();
        EXPECT_EQ(view->detailsSheet(), nullptr);
    }
    geometry = {};
    ModelDetailsSheet* sheet = open("CM-b");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->size(), QSize(820, 704));
    EXPECT_NE(sheet->findChild<QWidget*>("model-CM-b"), nullptr);
    auto* note = sheet->findChild<QLabel*>("model-details-note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(),
              "Each model is offered separately under its publisher's licence and applicable terms. Catalogue inclusion does not imply "
              "publisher endorsement of KORVEL. Review the model terms before authorizing a download.");
    // The observer heard the three frames, after layout.
    ASSERT_FALSE(frames.empty());
    // Only the latest report counts. The observer has also heard from the sheets opened in the
    // loop, whose sizes were different.
    const auto& last = frames.back();
    ASSERT_TRUE(last.contains("panel") && last.contains("done") && last.contains("content"));
    EXPECT_EQ(last.at("panel"), QRectF(0, 0, 820, 704));
    EXPECT_GT(last.at("done").x(), 600);
    EXPECT_GT(last.at("content").width(), 700);
    test::saveGrab(*sheet, "local-models-details-sheet");
    closeSheet();
}

// The checks on the number of alerts matter as much as those on the owner: one entry means that
// the pane and the sheet did not both present the same error. Answering the alert clears the
// library's message.
TEST_F(LocalModelsViewTests, FeedbackHasOneOwner) {
    make();
    // No sheet: the pane shows the error.
    library.errorMessageValue.set("Request timed out.");
    settle();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Model Installation");
    EXPECT_EQ(shown[0].owner, "local-models-view");
    EXPECT_FALSE(library.errorMessage());

    // With the sheet open: only the sheet shows it.
    ModelDetailsSheet* sheet = open("CM-a");
    ASSERT_NE(sheet, nullptr);
    shown.clear();
    library.errorMessageValue.set("The model download is paused.");
    settle();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner, "model-details-sheet");
    EXPECT_FALSE(library.errorMessage());

    // Delete: removeManaged once, the request cleared; the details stay open.
    shown.clear();
    answer = "Delete 4 GB";
    // The answer has to equal the title the pane builds, size included. The removal then reaches
    // the fixture through the removeManaged input and is not found among the library's recorded
    // calls.
    view->requestRemoval(library.catalogue()->models[0]);
    settle();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Delete managed model?");
    EXPECT_EQ(shown[0].owner, "model-details-sheet");
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Cancel", "Delete 4 GB"}));
    EXPECT_EQ(removed, (std::vector<std::string>{"CM-a"}));
    EXPECT_FALSE(view->state().pendingRemoval);
    EXPECT_NE(view->detailsSheet(), nullptr);

    // Cancel only clears.
    answer = "Cancel";
    view->requestRemoval(library.catalogue()->models[0]);
    settle();
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_FALSE(view->state().pendingRemoval);

    // Closing the sheet with a removal pending drops it: nothing is called or shown.
    shown.clear();
    answer = "Delete 4 GB";
    view->requestRemoval(library.catalogue()->models[0]);
    // There is no settle() between the request and the rejection on purpose. The request must
    // still be waiting when the sheet closes; with events processed in between, the script would
    // answer Delete and a second removal would be counted.
    view->detailsSheet()->reject();
    settle();
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_FALSE(view->state().pendingRemoval);
    EXPECT_EQ(view->detailsSheet(), nullptr);
}

TEST_F(LocalModelsViewTests, OptionsAndConsentsAcrossReopening) {
    make();
    open("CM-a");
    // The first argument chooses between the terms and the network set, the last one is the tick.
    // The two calls together fill both sets for this model.
    view->setConsent(true, "CM-a", true);
    view->setConsent(false, "CM-a", true);
    view->openModelOptions(library.catalogue()->models[0]);
    settle();
    ASSERT_NE(view->modelOptionsSheet(), nullptr);
    EXPECT_EQ(view->modelOptionsSheet()->parentWidget(), view->detailsSheet());
    // The options sheet is a child of the details sheet, so closing the details has to drop the
    // options request too. If it stayed in the state, the options could come back the next time
    // the details open, which is checked below.
    closeSheet();
    EXPECT_FALSE(view->state().modelOptions);
    EXPECT_EQ(view->modelOptionsSheet(), nullptr);

    open("CM-a");
    EXPECT_EQ(view->modelOptionsSheet(), nullptr);
    EXPECT_TRUE(view->state().acceptedTerms.contains("CM-a"));
    EXPECT_TRUE(view->state().acceptedNetwork.contains("CM-a"));
    closeSheet();

    // A new pane starts with none.
    make();
    // The consents live in the state of one pane. The second pane shares the library and the
    // defaults with the first and still starts empty, so the ticks were written to neither.
    EXPECT_TRUE(view->state().acceptedTerms.empty());
    EXPECT_TRUE(view->state().acceptedNetwork.empty());
}

// The panel shows when there is a notice, a queued model or a model in the download slot. Each
// step puts one of the three in place and clears the one before it prior to settling, so the panel
// is seen for a single reason at a time and disappears when the last is gone.
TEST_F(LocalModelsViewTests, ActivityPanelFollowsTheSlotQueueAndNotice) {
    make();
    EXPECT_EQ(find<QWidget>("model-download-activity"), nullptr);
    library.downloadQueueNoticeValue.set("Beta was removed from the download queue.");
    settle();
    EXPECT_NE(find<QWidget>("model-download-activity"), nullptr);
    library.downloadQueueNoticeValue.set(std::nullopt);
    library.enqueue(library.catalogue()->models[1]);
    settle();
    EXPECT_NE(find<QWidget>("model-download-activity"), nullptr);
    library.downloadQueueValue.set({});
    library.blockingDownloadModelValue.set(library.catalogue()->models[0]);
    settle();
    EXPECT_NE(find<QWidget>("model-download-activity"), nullptr);
    library.blockingDownloadModelValue.set(std::nullopt);
    settle();
    EXPECT_EQ(find<QWidget>("model-download-activity"), nullptr);
}

TEST_F(LocalModelsViewTests, StandAloneAndEmbeddedLayouts) {
    make(false);
    EXPECT_EQ(view->doneButton(), nullptr);
    EXPECT_EQ(find<QWidget>("close-local-models"), nullptr);
    EXPECT_EQ(view->objectName(), "local-models-view");
    find<QLineEdit>("catalogue-search")->setFocus();
    // The key goes to the search field, which has the focus, and would have to travel up from
    // there to reach a close shortcut. An embedded pane must not react to it, so the counter stays
    // at 0.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(closes, 0);
    test::saveGrab(*root, "local-models-embedded");

    make(true);
    EXPECT_EQ(view->minimumSize(), QSize(840, 620));
    EXPECT_EQ(view->windowTitle(), "Local Models");
    auto* done = find<QPushButton>("close-local-models");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text(), "Done");
    EXPECT_EQ(done->toolTip(), "Close Local Models");
    library.downloadQueueNoticeValue.set("Beta was removed from the download queue.");
    root->resize(1100, 900);
    settle();
    test::saveGrab(*root, "local-models-standalone");
    QTest::mouseClick(done, Qt::LeftButton);
    // The counter belongs to the fixture and is not reset by make(). It is 0 from the embedded
    // part, the click makes it 1, and Escape below makes it 2.
    EXPECT_EQ(closes, 1);
    find<QLineEdit>("catalogue-search")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(closes, 2);

    // Escape inside the details sheet closes only the sheet.
    ModelDetailsSheet* sheet = open("CM-a");
    ASSERT_NE(sheet, nullptr);
    QTest::keyClick(sheet, Qt::Key_Escape);
    settle();
    EXPECT_EQ(view->detailsSheet(), nullptr);
    EXPECT_EQ(closes, 2);

    // Without a close action Done closes the window.
    make(true, false);
    // With no close action given, the click has to act on the window, so the check is on the
    // root's visibility and not on the counter.
    QTest::mouseClick(find<QPushButton>("close-local-models"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(root->isVisible());
}

TEST_F(LocalModelsViewTests, KeyboardReachesTheRowsAndOpensAndClosesDetails) {
    make();
    // Key focus follows the active window, so the focus checks below mean nothing until the window
    // has been activated.
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    auto* toggle = find<QCheckBox>("automatic-model-download-resume");
    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), find<QLineEdit>("catalogue-search"));
    ModelCatalogueOverviewRow* firstRow = view->overview()->rowWidget("CM-a");
    ASSERT_NE(firstRow, nullptr);
    // The number of tab stops between the search field and the first row is left open. The limit
    // of eight keeps the loop from circling for ever if the row cannot be reached, and the
    // assertion after it reports that case.
    for (int step = 0; step < 8 && QApplication::focusWidget() != firstRow; ++step) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), firstRow);
    QTest::keyClick(firstRow, Qt::Key_Return);
    settle();
    ModelDetailsSheet* sheet = view->detailsSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->modelID(), "CM-a");
    QTest::keyClick(sheet, Qt::Key_Escape);
    settle();
    EXPECT_EQ(view->detailsSheet(), nullptr);
    // Focus comes back to the row only after the sheet has closed, so it is awaited for up to a
    // second. The row is looked up on each poll, since the overview may have replaced the widget
    // in the meantime.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == view->overview()->rowWidget("CM-a"); }, 1000));
}

TEST_F(LocalModelsViewTests, ActivityPanelButtonsReachTheLibraryOnceEach) {
    const auto& models = library.catalogue()->models;
    // The state is put in place before make(), so the panel has to draw it from what the library
    // already holds and cannot lean on change signals.
    library.setState("CM-a", LocalModelState::downloading(0.42));
    library.blockingDownloadModelValue.set(models[0]);
    library.installStagesValue.set({{"CM-a", LocalModelInstallStage::downloading("sub/c.bin")}});
    // The figures are chosen to read evenly: 1610612736 bytes are 1.5 times 1024 cubed, shown as
    // 1.5 GB, 20971520 bytes a second are 20 times 1048576, shown as 20 MB/s, and 60 seconds
    // become 1m 0s.
    library.transferProgressValue.set({{"CM-a", LocalModelTransferProgress{1610612736, 16 * test::testGiB, 20971520.0, 60.0}}});
    library.enqueue(models[1]);
    library.enqueue(models[2]);
    library.downloadQueueNoticeValue.set("Delta was removed from the download queue.");
    make(false, true, false, 1100);
    auto* panel = view->activityPanel();
    ASSERT_TRUE(panel != nullptr && panel->isVisibleTo(root.get()));
    EXPECT_EQ(text("model-download-waiting-count"), "2 waiting");
    EXPECT_EQ(text("active-model-download-stage"), "Downloading sub/c.bin");
    EXPECT_EQ(text("active-model-download-value"), "1.5 GB of 16 GB \u00b7 20 MB/s \u00b7 about 1m 0s remaining");
    auto* bar = find<QProgressBar>("active-model-download-progress");
    ASSERT_NE(bar, nullptr);
    // The bar counts in thousandths and follows the fraction in the model's state: 0.42 gives 420.
    // The transferred bytes, 1.5 of 16, would have put it at about 94.
    EXPECT_EQ(bar->value(), 420);
    test::saveGrab(*panel, "model-download-activity-downloading");

    // Tab reaches every button of the panel, in reading order.
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    std::vector<QString> reached;
    // Starts on the control just before the panel. Five tabs go through the panel's buttons, and
    // the sixth must land on the search field, which shows that no further stop lies between. The
    // two remove buttons share one object name, so it appears twice.
    find<QCheckBox>("automatic-model-download-resume")->setFocus();
    for (int step = 0; step < 6; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget()->objectName());
    }
    EXPECT_EQ(reached, (std::vector<QString>{"model-download-queue-notice-dismiss", "active-model-download-pause", "active-model-download-cancel",
                                             "model-download-queue-item-remove", "model-download-queue-item-remove", "catalogue-search"}));

    QTest::mouseClick(find<QPushButton>("active-model-download-pause"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>("active-model-download-cancel"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>("model-download-queue-notice-dismiss"), Qt::LeftButton);
    const auto rows = panel->findChildren<QPushButton*>("model-download-queue-item-remove");
    ASSERT_EQ(rows.size(), 2);
    // The remove buttons cannot be told apart by name, so the row is found first, by the id of its
    // queue entry. Using the second row shows that the button acts on its own entry: the recorded
    // call must name CM-c and not CM-b.
    QWidget* secondRow = panel->findChild<QWidget*>(QString::fromStdString("model-download-queue-item-" + library.downloadQueue()[1].id.uuidString()));
    ASSERT_NE(secondRow, nullptr);
    QTest::mouseClick(secondRow->findChild<QPushButton*>("model-download-queue-item-remove"), Qt::LeftButton);
    EXPECT_EQ(library.calls, (std::vector<std::string>{"pauseInstallation", "cancelInstallation", "clearDownloadQueueNotice",
                                                       "removeFromDownloadQueue CM-c"}));

    // Paused: Resume passes no consent; Cancel discards. The same buttons stay (focus keeps).
    library.calls.clear();
    QPushButton* pause = find<QPushButton>("active-model-download-pause");
    // Only the state changes here. The model still holds the download slot, so the panel stays
    // even though the queue is emptied, and 0.42 is now worded as 42%.
    library.setState("CM-a", LocalModelState::paused(0.42));
    library.downloadQueueValue.set({});
    settle();
    EXPECT_EQ(text("active-model-download-line"), "Paused at 42%; queued downloads are waiting.");
    EXPECT_EQ(find<QPushButton>("active-model-download-pause"), nullptr);
    EXPECT_NE(pause, nullptr);
    QTest::mouseClick(find<QPushButton>("active-model-download-resume"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>("active-model-download-discard"), Qt::LeftButton);
    // The recorder adds the words terms and network to an install call when those consents are
    // passed. Their absence shows that Resume hands over neither.
    EXPECT_EQ(library.calls, (std::vector<std::string>{"install CM-a", "discardPausedInstallation CM-a"}));
    EXPECT_EQ(find<QWidget>("model-download-queue"), nullptr);

    // A failed model keeps the slot as well, so the newly queued Beta has to wait, and the line
    // says so after the failure text.
    library.setState("CM-a", LocalModelState::failed("Downloaded size did not match the approved manifest for sub/c.bin."));
    library.downloadQueueNoticeValue.set(std::nullopt);
    library.enqueue(models[1]);
    settle();
    EXPECT_EQ(text("active-model-download-line"),
              "Needs attention: Downloaded size did not match the approved manifest for sub/c.bin. Queued downloads are waiting.");
    EXPECT_EQ(find<QWidget>("model-download-queue-notice"), nullptr);
    test::saveGrab(*panel, "model-download-activity-failed");
}

TEST_F(LocalModelsViewTests, BadgeAndCapacityEvidenceWidgets) {
    make();
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    auto* badge = new LocalModelStatusBadge(holder);
    auto* evidence = new ModelCapacityEvidenceView(holder);
    layout->addWidget(badge, 0, Qt::AlignLeft);
    layout->addWidget(evidence);
    CuratedModel model = catalogueTestModel("CM-a", "Alpha");
    model.eligibility = CuratedModel::Eligibility::installableNonCommercialInternalCandidate;
    // The second argument is the queue position. Without one the badge shows the model's own
    // standing; with 3 the same widget switches to the queued wording and also changes its object
    // name, so a lookup by the old name would no longer find it.
    badge->display(ModelStatusPresentation::badge(model, std::nullopt));
    EXPECT_EQ(badge->objectName(), "status-CM-a");
    EXPECT_EQ(badge->textLabel()->text(), "Ready \u00b7 Non-commercial");
    EXPECT_TRUE(badge->accessibleName().startsWith("Curated verified download for non-commercial"));
    badge->display(ModelStatusPresentation::badge(model, 3));
    EXPECT_EQ(badge->objectName(), "status-queued-CM-a");
    EXPECT_EQ(badge->textLabel()->text(), "Queued 3");

    model.runtimeProfile->evidenceID = "KORVEL-PROVISIONAL-7";
    model.upstreamFootprintEstimate = CuratedModelUpstreamFootprintEstimate{4.5, 3.9, "The publisher's Q4 inference figure."};
    const CuratedModelMemoryRecommendation recommendation{16, 8, 4 * GiB, "Measured at the catalogue's reference context."};
    // The 5 passed here falls short of what the model needs by 1 GB, which is why the insufficient
    // line is there and names that amount.
    evidence->display(ModelStatusPresentation::capacityEvidence(model, recommendation, 5, "en_US"));
    // The holder has been built without a parent. Adding it to the pane's layout gives it one, and
    // with it the theme, a size and an owner that will delete it.
    view->overview()->parentWidget()->layout()->addWidget(holder);
    settle();
    QWidget* line = holder->findChild<QWidget*>("envelope-insufficient-CM-a");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->accessibleName(), "Needs 1 GB more Local model budget");
    QStringList labels;
    for (auto* label : holder->findChildren<QLabel*>("capacity-label")) labels << label->text();
    // The comparison covers the order as well as the presence of the rows, because findChildren
    // returns siblings in the order in which they were added.
    EXPECT_EQ(labels, (QStringList{"Baseline system recommendation", "Baseline Local recommendation", "Additional transient allowance",
                                   "Exact installed manifest size", "Upstream Q4 memory reference", "Admission envelope", "Observed loaded idle"}));
    test::saveGrab(*holder, "model-capacity-evidence");
}

// Gives null when the sheet has no such box, and the tests use that to show that consent is no
// longer asked for. Unlike the fixture's find(), it does not look at visibility.
QCheckBox* consentBox(const QWidget& sheet, const std::string& name) { return sheet.findChild<QCheckBox*>(QString::fromStdString(name)); }

TEST_F(LocalModelsViewTests, ConsentsGateDownloadAndInstallAndTabReachesThem) {
    // At the default 16 GiB no model is eligible, so the button would be disabled whatever the
    // user ticks. The larger budget leaves the two consents as the only thing holding it back.
    budget = 32;
    make();
    root->activateWindow();
    ModelDetailsSheet* sheet = open("CM-a");
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    auto* block = qobject_cast<ModelDetailsBlock*>(sheet->block());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->objectName(), "model-CM-a");
    auto* terms = consentBox(*sheet, "accept-terms-CM-a");
    ASSERT_NE(terms, nullptr);
    EXPECT_EQ(terms->toolTip(), "Required before KORVEL can download this exact model revision.");
    auto* install = sheet->findChild<QPushButton*>("install-CM-a");
    ASSERT_NE(install, nullptr);
    EXPECT_FALSE(install->isEnabled());
    // Qt takes a single ampersand in a button's text as a shortcut marker, so the stored text
    // doubles it and the user sees one. The check on mnemonics below makes sure that no text in
    // the sheet turns a letter into a shortcut by accident.
    EXPECT_EQ(install->text(), "Download && Install");
    EXPECT_EQ(test::shownText(install->text()), "Download & Install");
    EXPECT_EQ(test::mnemonicTexts(*sheet), std::vector<std::string>{});
    EXPECT_EQ(install->toolTip(), "Review and confirm the licence and network download before installing Alpha.");
    test::saveGrab(*sheet->block(), "model-details-available");

    // Space ticks; the block is rebuilt and focus stays on the same check box.
    terms->setFocus();
    QTest::keyClick(terms, Qt::Key_Space);
    settle();
    EXPECT_TRUE(view->state().acceptedTerms.contains("CM-a"));
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "accept-terms-CM-a");
    // The rebuild has replaced the button, so the earlier pointer must not be used. The tooltip
    // names what is still missing: first both consents, now only the network download, and at the
    // end what the button will do.
    install = sheet->findChild<QPushButton*>("install-CM-a");
    EXPECT_FALSE(install->isEnabled());
    EXPECT_EQ(install->toolTip(), "Authorize the Hugging Face network download before installing Alpha.");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "authorize-network-CM-a");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "authorize-network-CM-a");
    // Tab stops on the install button only because it is enabled by now; Qt passes over disabled
    // widgets in the tab order.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "install-CM-a");
    install = sheet->findChild<QPushButton*>("install-CM-a");
    EXPECT_TRUE(install->isEnabled());
    EXPECT_EQ(install->toolTip(), "Download, verify, and install the exact approved revision of Alpha.");
    QTest::keyClick(install, Qt::Key_Space);
    EXPECT_EQ(library.calls, (std::vector<std::string>{"install CM-a terms network"}));
    // The boxes write only the pane's sets.
    EXPECT_TRUE(library.acknowledgedModelIDs().empty());

    // The links open through the URL handler.
    QTest::mouseClick(sheet->findChild<QPushButton*>("hugging-face-CM-a"), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("https://huggingface.co/korvel-test/CM-a"));
    closeSheet();

    // On record: no boxes, enabled with empty sets and no flags passed.
    make();
    library.calls.clear();
    // The acknowledgement is set on the library while the pane's own sets are empty, so an enabled
    // button can rest on the record alone.
    library.acknowledgedModelIDs.set({"CM-a"});
    sheet = open("CM-a");
    EXPECT_EQ(consentBox(*sheet, "accept-terms-CM-a"), nullptr);
    EXPECT_NE(sheet->findChild<QWidget*>("acknowledgement-current-CM-a"), nullptr);
    QTest::mouseClick(sheet->findChild<QPushButton*>("install-CM-a"), Qt::LeftButton);
    EXPECT_EQ(library.calls, (std::vector<std::string>{"install CM-a"}));
    closeSheet();
}

// A blocked record is listed for what it is and offers nothing that would start a download.
TEST_F(LocalModelsViewTests, ABlockedRecordOffersNoDownload) {
    // The budget is ample, so the missing download button is owed to the eligibility of the record
    // and not to a lack of memory.
    budget = 32;
    // Works on a copy and publishes it whole before the pane is built, leaving the other two
    // models as they were.
    CuratedModelCatalogue catalogue = *library.catalogue();
    catalogue.models[0].eligibility = CuratedModel::Eligibility::blockedPendingImmutableEvidence;
    library.catalogueValue.set(catalogue);
    make();
    auto* row = root->findChild<QWidget*>("catalogue-row-CM-a");
    ASSERT_NE(row, nullptr);
    QStringList texts;
    for (const QLabel* label : row->findChildren<QLabel*>()) texts << label->text();
    // The joined label texts are printed on failure, which shows what the row said instead of the
    // expected words.
    EXPECT_TRUE(texts.contains("Download review")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("This model is not available for installation.")) << texts.join(" | ").toStdString();
    test::saveGrab(*root, "local-models-blocked-record");

    ModelDetailsSheet* sheet = open("CM-a");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QPushButton*>("install-CM-a"), nullptr);
    EXPECT_EQ(consentBox(*sheet, "accept-terms-CM-a"), nullptr);
    EXPECT_EQ(consentBox(*sheet, "authorize-network-CM-a"), nullptr);
    QStringList sheetTexts;
    for (const QLabel* label : sheet->findChildren<QLabel*>()) sheetTexts << label->text();
    EXPECT_TRUE(sheetTexts.contains("Snapshot manifest required before install")) << sheetTexts.join(" | ").toStdString();
    test::saveGrab(*sheet->block(), "model-details-blocked");
    closeSheet();
    // Covers the whole visit: building the pane and opening and closing the details must not have
    // called the library.
    EXPECT_TRUE(library.calls.empty());
}

TEST_F(LocalModelsViewTests, DetailsFollowDownloadFailureAndInstallation) {
    make();
    ModelDetailsSheet* sheet = open("CM-a");
    ASSERT_NE(sheet, nullptr);
    // The sheet stays open from here to the end, and only the library's values change. The widgets
    // are therefore looked up again after each settle(), since a change of state swaps them.
    library.setState("CM-a", LocalModelState::downloading(0.42));
    library.installStagesValue.set({{"CM-a", LocalModelInstallStage::downloading("model.safetensors")}});
    library.transferProgressValue.set({{"CM-a", LocalModelTransferProgress{1610612736, 4 * test::testGiB, 20971520.0, 60.0}}});
    settle();
    auto* bar = sheet->findChild<QProgressBar*>("install-progress-CM-a");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->value(), 420);
    EXPECT_EQ(bar->accessibleName(), "Installing Alpha");
    QTest::mouseClick(sheet->findChild<QPushButton*>("pause-install-CM-a"), Qt::LeftButton);
    // The scripted library merely records the pause and leaves the model downloading, so the
    // Cancel button is still there to be clicked.
    QTest::mouseClick(sheet->findChild<QPushButton*>("cancel-install-CM-a"), Qt::LeftButton);
    EXPECT_EQ(library.calls, (std::vector<std::string>{"pauseInstallation", "cancelInstallation"}));
    test::saveGrab(*sheet->block(), "model-details-downloading");

    library.setState("CM-a", LocalModelState::failed("There is not enough free disk space for this installation."));
    settle();
    EXPECT_NE(sheet->findChild<QWidget*>("install-failure-CM-a"), nullptr);
    EXPECT_NE(sheet->findChild<QPushButton*>("retry-install-CM-a"), nullptr);
    test::saveGrab(*sheet->block(), "model-details-failed");

    // Installed: selection, options for the pinned model, and delete through the sheet's confirmation.
    library.calls.clear();
    library.setState("CM-a", LocalModelState::installed());
    library.selectedModelIDValue.set("CM-a");
    settle();
    EXPECT_NE(sheet->findChild<QWidget*>("selected-model-CM-a"), nullptr);
    // An installed model does not get an options button by that alone. CM-a is not the model that
    // the pinned test values describe; the test after this one uses the model that is.
    EXPECT_EQ(sheet->findChild<QPushButton*>("model-options-CM-a"), nullptr);
    QTest::mouseClick(sheet->findChild<QPushButton*>("deactivate-model-CM-a"), Qt::LeftButton);
    // The selection is still set after this click, because the call is only recorded. Deactivating
    // must not remove anything, so the list holds this one entry.
    EXPECT_EQ(library.calls, (std::vector<std::string>{"clearSelection"}));
    test::saveGrab(*sheet->block(), "model-details-installed");
    answer = "Delete 4 GB";
    QTest::mouseClick(sheet->findChild<QPushButton*>("delete-CM-a"), Qt::LeftButton);
    settle();
    ASSERT_FALSE(shown.empty());
    // Looks at the latest alert alone, since the point is that a delete started from the sheet is
    // also confirmed over the sheet.
    EXPECT_EQ(shown.back().owner, "model-details-sheet");
    EXPECT_EQ(removed, (std::vector<std::string>{"CM-a"}));
    closeSheet();
}

TEST_F(LocalModelsViewTests, OptionsOpenTheNemotronSheetOverTheDetails) {
    const CuratedModel nemotron = test::pinnedNemotronModel();
    // The model is added before the pane is built. It comes from the same test support as the pin
    // handed over in make(), and the options button depends on the two agreeing.
    library.catalogueValue.modify([&](auto& catalogue) { catalogue->models.push_back(nemotron); });
    library.setState(nemotron.id, LocalModelState::installed());
    make();
    ModelDetailsSheet* sheet = open(nemotron.id);
    ASSERT_NE(sheet, nullptr);
    auto* options = sheet->findChild<QPushButton*>(QString::fromStdString("model-options-" + nemotron.id));
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->accessibleName(), QString::fromStdString("Options for " + nemotron.displayName));
    QTest::mouseClick(options, Qt::LeftButton);
    settle();
    ASSERT_NE(view->modelOptionsSheet(), nullptr);
    EXPECT_EQ(view->modelOptionsSheet()->parentWidget(), sheet);
    EXPECT_TRUE(view->modelOptionsSheet()->showsControls());
    QTest::mouseClick(view->modelOptionsSheet()->doneButton(), Qt::LeftButton);
    settle();
    // Closing the options drops only the options request and returns to the details. The other
    // direction, where closing the details takes the options with it, is covered by the consent
    // test above.
    EXPECT_EQ(view->modelOptionsSheet(), nullptr);
    EXPECT_FALSE(view->state().modelOptions);
    EXPECT_NE(view->detailsSheet(), nullptr);
    closeSheet();
}

}  // namespace
}  // namespace korvel
