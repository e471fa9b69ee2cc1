/*
 * Drives the session export from button press to finished notice against a scripted service, first
 * through the view model and then through real widgets. The fixture gives the view model a manual
 * worker executor, so an export stays pending until the test drains it, and both the running and
 * the finished state can be inspected. Data goes from the options callback to the service on the
 * worker, then back through the main executor into the notice row. Calls on the view model and the
 * widgets are made inside `onMain`. The service's answer or failure has to be set before the
 * worker is drained.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QToolButton>

#include <stdexcept>

#include "KORVELCore/Sessions/KORVELProject.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/SessionExportNoticeRow.h"
#include "Views/Workspace/SessionWorkspaceView.h"
#include "Views/Workspace/TranscriptTextBlock.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// An export service that records what it was asked and answers as told: a result, or an error.
class ScriptedExport final : public KORVELSessionExportService {
public:
    // Mutable because `exportSession` is const yet has to record its calls. Both lists grow
    // together, so one index addresses the same call in each.
    mutable std::vector<KORVELSession> sessions;
    mutable std::vector<std::optional<std::string>> projectNames;
    // The attachment counts reach the notice from here; the directory is overwritten on each call.
    KORVELSessionExportResult answer;
    // When set, it wins over `answer`, and its text is what the notice shows after "Export failed:
    // ".
    std::optional<std::string> failure;

    // Records the call before looking at `failure`, so an export that throws still counts as one
    // that reached the service.
    KORVELSessionExportResult exportSession(const KORVELSession& session, const std::filesystem::path& parentDirectory,
                                            const std::optional<CuratedModelCatalogue>&, const std::optional<std::string>& projectName,
                                            const std::set<KORVELSessionExportFormat>&, Date) const override {
        sessions.push_back(session);
        projectNames.push_back(projectName);
        if (failure) throw std::runtime_error(*failure);
        KORVELSessionExportResult result = answer;
        // Built from the folder in the request, so the notice text proves that the choice arrived:
        // "/exports" becomes "/exports/KORVEL-Session-Plan". The folder name is fixed and does not
        // follow the session title.
        result.exportDirectory = parentDirectory / "KORVEL-Session-Plan";
        return result;
    }
};

// The callbacks capture `this`, so a fixture must stay where it was constructed; a copy would call
// back into the first object. `worker` is declared before `f` and therefore outlives it, which the
// raw executor pointer in `f.given` needs.
struct ExportFixture {
    TestExecutor worker;
    std::shared_ptr<ScriptedExport> service = std::make_shared<ScriptedExport>();
    // An empty choice plays the part of a cancelled panel.
    std::optional<KORVELSessionExportRequest> choice = KORVELSessionExportRequest{"/exports", {KORVELSessionExportFormat::markdown}};
    int panelRuns = 0;
    std::vector<std::filesystem::path> revealed;
    SessionViewModelFixture f;

    ExportFixture() {
        // Title, callbacks and executor are in place before `make()` creates the view model.
        f.session.title = "Plan";
        f.given.chooseExportOptions = [this] {
            ++panelRuns;
            return choice;
        };
        f.given.exportService = service;
        f.given.exportExecutor = &worker;
        f.given.revealInFileManager = [this](const std::filesystem::path& folder) { revealed.push_back(folder); };
        f.make();
    }
    SessionWorkspaceViewModel& view() { return *f.view; }
    // The worker writes, then the main thread takes the result.
    void finish() {
        // The order matters: the result is queued for the main thread only once the service has
        // returned. Draining the main executor first would find nothing and leave the notice at
        // "Exporting".
        worker.runUntilIdle();
        f.workspace.executor.runUntilIdle();
    }
    using Row = SessionWorkspaceViewModel::ExportNoticeRow;
    // Empty when no notice is shown.
    std::optional<Row> row() {
        return f.workspace.onMain([&] { return view().exportNoticeRow(); });
    }
};

}  // namespace

TEST(SessionExportAction, StatesFromExportingToTheirNotices) {
    ExportFixture s;
    // Joined by `std::filesystem::path`, so the expected text has the separator of the platform it
    // runs on.
    const std::string folder = (std::filesystem::path("/exports") / "KORVEL-Session-Plan").string();
    s.f.workspace.onMain([&] {
        EXPECT_TRUE(s.view().canExportSession());
        // Nothing has drained the worker yet, so the export stays pending for the checks that
        // follow.
        s.view().exportSession();
        EXPECT_EQ(s.panelRuns, 1);
        EXPECT_FALSE(s.view().canExportSession());
        // A second press while it runs does nothing.
        s.view().exportSession();
        EXPECT_EQ(s.panelRuns, 1);
    });
    // The two flags are reveal and dismiss: both off while running, both on after a success, and
    // dismiss alone after a failure.
    EXPECT_EQ(s.row(), (ExportFixture::Row{"Exporting Plan\u2026", "arrow.triangle.2.circlepath", false, false}));

    // Edits during the export do not reach it.
    s.f.workspace.onMain([&] {
        // The export is queued but the service has not run, so the title "Plan" recorded further
        // down shows that the session was captured at the press.
        KORVELSession changed = s.f.session;
        changed.title = "Renamed";
        s.f.update(changed);
    });
    s.service->answer.copiedAttachmentCount = 1;
    s.finish();
    ASSERT_EQ(s.service->sessions.size(), 1u);
    EXPECT_EQ(s.service->sessions[0].title, "Plan");
    EXPECT_EQ(s.service->projectNames[0], std::nullopt);
    EXPECT_EQ(s.row(), (ExportFixture::Row{"Exported 1 attachment(s) to " + folder, "checkmark.circle", true, true}));
    s.f.workspace.onMain([&] {
        s.view().revealExportedDirectory();
        EXPECT_EQ(s.revealed, std::vector<std::filesystem::path>{folder});
    });

    // Cancelling the panel changes nothing: the notice stays.
    s.choice.reset();
    s.f.workspace.onMain([&] { s.view().exportSession(); });
    // A started export would have put its progress text here at once.
    EXPECT_EQ(s.row()->text, "Exported 1 attachment(s) to " + folder);
    EXPECT_EQ(s.service->sessions.size(), 1u);

    // Two copied, three unavailable; then none at all.
    s.choice = KORVELSessionExportRequest{"/exports", {KORVELSessionExportFormat::html}};
    s.service->answer.copiedAttachmentCount = 2;
    s.service->answer.unavailableAttachmentCount = 3;
    s.f.workspace.onMain([&] { s.view().exportSession(); });
    s.finish();
    // The second clause depends on the unavailable count: 2 and 3 give both clauses, while 1 and 0
    // above or 0 and 0 below give the first alone.
    EXPECT_EQ(s.row()->text, "Exported 2 attachment(s) to " + folder + " \u00B7 3 attachment(s) were listed but unavailable.");
    s.service->answer = {};
    s.f.workspace.onMain([&] { s.view().exportSession(); });
    s.finish();
    EXPECT_EQ(s.row()->text, "Exported 0 attachment(s) to " + folder);

    // A failure after a success: its description, and no reveal.
    s.service->failure = "The disk is full.";
    s.f.workspace.onMain([&] { s.view().exportSession(); });
    s.finish();
    EXPECT_EQ(s.row(), (ExportFixture::Row{"Export failed: The disk is full.", "checkmark.circle", false, true}));
    s.f.workspace.onMain([&] {
        s.view().revealExportedDirectory();
        // Still the one entry from the first success: the failed export left no folder to reveal.
        EXPECT_EQ(s.revealed.size(), 1u);
        s.view().dismissExportNotice();
    });
    EXPECT_EQ(s.row(), std::nullopt);
}

TEST(SessionExportAction, TheNotebookNameTravelsAndNoServiceMeansNoExport) {
    ExportFixture s;
    KORVELProject project;
    project.id = UUID::random();
    project.name = "Coast";
    s.f.workspace.onMain([&] {
        // The session holds only the project's id, so the project must be in the model for its
        // name to be found.
        s.f.model().projects.set({project});
        KORVELSession changed = s.f.session;
        changed.projectID = project.id;
        s.f.update(changed);
        s.view().exportSession();
    });
    s.finish();
    ASSERT_EQ(s.service->projectNames.size(), 1u);
    EXPECT_EQ(s.service->projectNames[0], "Coast");

    SessionViewModelFixture bare;
    bare.make();
    bare.workspace.onMain([&] {
        EXPECT_FALSE(bare.view->canExportSession());
        // The last argument is an empty set of dependencies, where the next test passes
        // `s.f.given`.
        SessionWorkspaceView view(bare.model(), *bare.window, bare.session, bare.workspace.defaults, {});
        EXPECT_FALSE(view.findChild<QToolButton*>(QStringLiteral("export-session"))->isEnabled());
    });
}

TEST(SessionExportAction, TheNoticeRowInTheSessionView) {
    ExportFixture s;
    s.service->answer.copiedAttachmentCount = 2;
    s.service->answer.unavailableAttachmentCount = 1;
    TemporaryFolder folder;
    std::unique_ptr<KORVELAppearanceCoordinator> appearance;
    std::unique_ptr<KORVELThemedRoot> root;
    // These point into the widget tree that `root` takes over, so they dangle once `root` is
    // reset.
    SessionWorkspaceView* view = nullptr;
    SessionExportNoticeRow* row = nullptr;
    QToolButton* exportButton = nullptr;
    s.f.workspace.onMain([&] {
        appearance = std::make_unique<KORVELAppearanceCoordinator>(std::make_shared<JSONFileUserDefaults>(folder / "defaults.json"));
        view = new SessionWorkspaceView(s.f.model(), *s.f.window, s.f.session, s.f.workspace.defaults, s.f.given);
        root = std::make_unique<KORVELThemedRoot>(*appearance, true, view);
        root->resize(760, 420);
        root->show();
        // Showing and laying out can post further events, hence more than one pass.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        row = view->findChild<SessionExportNoticeRow*>(QStringLiteral("session-export-notice"));
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(row->isVisible());
        exportButton = view->findChild<QToolButton*>(QStringLiteral("export-session"));
        ASSERT_TRUE(exportButton->isEnabled());
        exportButton->click();
        QApplication::processEvents();
        EXPECT_TRUE(row->isVisible());
        EXPECT_FALSE(exportButton->isEnabled());
        EXPECT_FALSE(row->dismissButton()->isVisible());
    });
    // A failed ASSERT inside the lambda leaves just the lambda, so the pointer is checked again
    // before the test goes on.
    ASSERT_NE(row, nullptr);
    s.finish();
    s.f.workspace.onMain([&] {
        QApplication::processEvents();
        EXPECT_TRUE(exportButton->isEnabled());
        EXPECT_TRUE(row->revealButton()->isVisible());
        EXPECT_EQ(row->revealButton()->text(), "Show in File Manager");
        EXPECT_EQ(row->revealButton()->toolTip(), "Show the exported Session folder in the file manager");
        EXPECT_EQ(row->dismissButton()->toolTip(), "Dismiss the Session export notice");
        saveGrab(*root, "export-notice");
        row->revealButton()->click();
        EXPECT_EQ(s.revealed.size(), 1u);
        row->dismissButton()->click();
        QApplication::processEvents();
        EXPECT_FALSE(row->isVisible());
        // Widgets have to be destroyed on the GUI thread, and the root goes first because it was
        // built on the appearance coordinator.
        root.reset();
        appearance.reset();
    });
}
