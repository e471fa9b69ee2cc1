/*
 * Runs the delegate's export commands against test doubles for the save panel, the export service,
 * the alerts and the folder chooser, then checks what was asked for, reported and revealed. A test
 * sets the scripted answers, starts a command and calls awaitExports() before it reads the
 * recordings. Answers stay in force until changed and recordings pile up over a test, so the order
 * of the steps matters and later checks use back() or running totals. One test uses the production
 * services instead and writes real folders. The last one covers the commands that change a Session
 * rather than export it.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QFileDialog>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "Shell/DelegateFixture.h"
#include "Support/SessionExportChecks.h"
#include "Views/Shell/DetachedSessionWindow.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/MainMenu.h"
#include "Views/Shell/ProgramSessionExport.h"
#include "Views/Workspace/TranscriptTextBlock.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The alert an export reports with: no check box, the first button the default.
KORVELAlert reportAlert(KORVELAlert::Style style, std::string message, std::string informative, std::vector<std::string> buttons) {
    KORVELAlert alert;
    alert.style = style;
    alert.messageText = std::move(message);
    alert.informativeText = std::move(informative);
    alert.buttons = std::move(buttons);
    return alert;
}

// Brings a delegate to the point where a Session command can run. The key window is taken last
// because workspaceWindow() has a window to give only after showPrimaryWorkspace(). Tests
// overwrite key to stand for another focused window or for none.
struct ExportFixture : DelegateFixture {
    explicit ExportFixture(std::vector<KORVELSession> sessions) {
        recordConsent();
        make();
        delegate->installMainMenu();
        load(std::move(sessions));
        delegate->showPrimaryWorkspace(false);
        key = delegate->workspaceWindow();
    }
    // Changes the primary window's selection only; a detached window keeps the Session it was
    // opened for.
    void select(const UUID& id) { delegate->primaryWindowState().selectedSessionID.set(id); }
    // Takes the route of a user's click. Validation comes first because QAction::trigger() does
    // nothing on a disabled action, so a command that does not apply is dropped here, while a
    // direct call to the delegate's method passes this gate by.
    void press(MainMenuAction command) {
        delegate->validateMenus();
        delegate->mainMenu()->action(command)->trigger();
    }
};

// Each call draws a new random identifier, so a Session belongs to a notebook only when a test
// copies that identifier into its projectID.
KORVELProject notebook(const std::string& name) {
    KORVELProject project;
    project.id = UUID::random();
    project.name = name;
    return project;
}

}  // namespace

TEST(KORVELApplicationDelegateExport, AnExportReportsItsFolderAndRevealsItOnlyWhenAsked) {
    const KORVELSession session = workspaceSession("Notes", Date{1000});
    ExportFixture f({session});
    f.select(session.id);
    // This answer also serves the second and third exports below; it is cleared only for the
    // cancelled case.
    f.exportPanel->answer = KORVELSessionExportRequest{f.folder / "Out", {KORVELSessionExportFormat::markdown}};

    // "OK" (the second button) reveals nothing.
    f.alerts->answer = 1;
    f.delegate->exportSelectedSession();
    f.awaitExports();
    ASSERT_EQ(f.alerts->alerts.size(), 1u);
    // The request names the parent folder, and the service's result adds the folder inside it.
    // Alert and reveal must use the inner one.
    const std::filesystem::path written = f.folder / "Out" / "Session Export";
    // The whole alert is compared, button order included, because the answer is an index into that
    // list: 1 is "OK" and 0 is "Show in File Manager".
    EXPECT_EQ(f.alerts->alerts[0], reportAlert(KORVELAlert::Style::informational, "Session Exported", "Exported 0 attachment(s) to:\n" + written.string(),
                                               {"Show in File Manager", "OK"}));
    EXPECT_TRUE(f.revealed.empty());
    ASSERT_EQ(f.exportService->calls.size(), 1u);
    EXPECT_EQ(f.exportService->calls[0].session.id, session.id);
    EXPECT_EQ(f.exportService->calls[0].parentDirectory, f.folder / "Out");
    EXPECT_EQ(f.exportService->calls[0].formats, std::set<KORVELSessionExportFormat>{KORVELSessionExportFormat::markdown});

    // "Show in File Manager" reveals the folder; the count is the service's.
    f.alerts->answer = 0;
    f.exportService->copiedAttachments = 4;
    f.delegate->exportSelectedSession();
    f.awaitExports();
    EXPECT_EQ(f.alerts->alerts.back().informativeText, "Exported 4 attachment(s) to:\n" + written.string());
    // One entry after two successful exports shows that the first, answered with 1, added nothing.
    EXPECT_EQ(f.revealed, std::vector<std::filesystem::path>{written});

    // A failure is a warning with the error's own text and only "OK".
    f.exportService->failure = "The export folder could not be written.";
    f.delegate->exportSelectedSession();
    f.awaitExports();
    EXPECT_EQ(f.alerts->alerts.back(), reportAlert(KORVELAlert::Style::warning, "Export Failed", "The export folder could not be written.", {"OK"}));
    // The answer is still 0, which means "Show in File Manager" after a success but "OK" in this
    // alert, so the total has to stay at the one folder revealed before.
    EXPECT_EQ(f.revealed.size(), 1u);

    // A cancelled panel ends the command silently; no key window never asks.
    f.exportPanel->answer.reset();
    f.delegate->exportSelectedSession();
    f.awaitExports();
    // Three alerts are the two successes and the failure; the cancelled run added none.
    EXPECT_EQ(f.alerts->alerts.size(), 3u);
    // Read after the cancelled export, which ran the panel too, so the comparison below covers
    // only the press without a key window.
    const int runs = f.exportPanel->runs;
    f.key = nullptr;
    f.press(MainMenuAction::exportSelectedSession);
    EXPECT_EQ(f.exportPanel->runs, runs);
}

// The Session views of the primary and a detached window export through the delegate's panel,
// service and reveal: "Export" is on, and its notice row reports in the window that asked.
TEST(KORVELApplicationDelegateExport, TheSessionViewsExportThroughTheApplicationsPanelAndService) {
    const KORVELSession first = workspaceSession("First", Date{1000});
    const KORVELSession second = workspaceSession("Second", Date{1100});
    ExportFixture f({first, second});
    f.select(first.id);
    f.delegate->showDetachedSession(second.id, false);
    f.exportPanel->answer = KORVELSessionExportRequest{f.folder / "Out", {KORVELSessionExportFormat::markdown}};
    f.exportService->copiedAttachments = 2;
    const std::filesystem::path written = f.folder / "Out" / "Session Export";
    // Exports from one window and follows its notice row to the reveal. A failed ASSERT leaves
    // only this lambda, so the call for the other window still runs.
    const auto exportIn = [&](QWidget& window, const UUID& expected) {
        // The window shows its Session once the selection's change has reached it.
        QToolButton* button = nullptr;
        // Up to 100 rounds of 10 ms, about one second; qWait() runs the event loop, which the view
        // needs to build its button.
        for (int i = 0; i < 100 && button == nullptr; ++i) {
            button = window.findChild<QToolButton*>("export-session");
            if (button == nullptr) QTest::qWait(10);
        }
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        // Both windows share one service, so the new call is counted from here rather than from
        // zero.
        const std::size_t before = f.exportService->calls.size();
        button->click();
        TranscriptTextBlock* notice = nullptr;
        // Waits up to about three seconds. Finding the row is not enough: it must be visible and
        // start with "Exported", so an earlier text does not end the wait. After a time-out the
        // text check below fails.
        for (int i = 0; i < 300; ++i) {
            notice = window.findChild<TranscriptTextBlock*>("session-export-notice-text");
            if (notice != nullptr && notice->isVisible() && notice->text().startsWith("Exported")) break;
            QTest::qWait(10);
        }
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->text().toStdString(), "Exported 2 attachment(s) to " + written.string());
        ASSERT_EQ(f.exportService->calls.size(), before + 1);
        EXPECT_EQ(f.exportService->calls.back().session.id, expected);
        auto* reveal = window.findChild<QPushButton*>("reveal-session-export");
        ASSERT_NE(reveal, nullptr);
        reveal->click();
        EXPECT_EQ(f.revealed.back(), written);
    };
    exportIn(*f.delegate->workspaceWindow(), first.id);
    // The key window is still the primary one, so the detached view has to pass its own Session
    // and not the key window's.
    exportIn(*f.delegate->detachedWindow(second.id), second.id);
    EXPECT_EQ(f.exportPanel->runs, 2);
    // Both exports give the same folder, so only the count proves that each window's button
    // revealed it.
    EXPECT_EQ(f.revealed.size(), 2u);
    // The menu's alert path was not taken.
    EXPECT_TRUE(f.alerts->alerts.empty());
}

// Covers three cases: a Session without a notebook, one whose notebook the model holds, and one
// whose projectID matches nothing in the model. The last must export like the first, with no name.
TEST(KORVELApplicationDelegateExport, TheNotebookNameGoesWithTheExportOnlyWhileTheNotebookExists) {
    const KORVELProject kept = notebook("Research");
    const KORVELProject deleted = notebook("Gone");
    KORVELSession outside = workspaceSession("Outside", Date{1000});
    KORVELSession inside = workspaceSession("Inside", Date{1100});
    inside.projectID = kept.id;
    KORVELSession orphan = workspaceSession("Orphan", Date{1200});
    orphan.projectID = deleted.id;
    ExportFixture f({outside, inside, orphan});
    // Only the first notebook reaches the model, which leaves the orphan's projectID pointing at
    // nothing.
    f.delegate->model().projects.set({kept});
    f.exportPanel->answer = KORVELSessionExportRequest{f.folder.path(), {KORVELSessionExportFormat::pdf, KORVELSessionExportFormat::html}};
    f.alerts->answer = 1;
    for (const KORVELSession* session : {&outside, &inside, &orphan}) {
        f.select(session->id);
        f.delegate->exportSelectedSession();
        f.awaitExports();
    }
    ASSERT_EQ(f.exportService->calls.size(), 3u);
    // The calls are in the order of the loop: outside, inside, orphan.
    EXPECT_EQ(f.exportService->calls[0].projectName, std::nullopt);
    EXPECT_EQ(f.exportService->calls[1].projectName, "Research");
    EXPECT_EQ(f.exportService->calls[2].projectName, std::nullopt);
}

TEST(KORVELApplicationDelegateExport, TheProductionSessionExportAndDiagnosticsWrite) {
    KORVELSession session = workspaceSession("Private words", Date{1000});
    test::TemporaryFolder exports;
    // The program's service writes every document, the PDF included.
    const KORVELSessionExportResult exported = programSessionExportService()->exportSession(
        session, exports.path(), std::nullopt, std::nullopt, {KORVELSessionExportFormat::markdown, KORVELSessionExportFormat::pdf}, Date{});
    // The fixed Date{} makes the name predictable: it reads 2001-01-01T00-00-00, with hyphens
    // where a time would have colons. The Session's title is part of the name, space included.
    EXPECT_EQ(exported.exportDirectory, exports / "KORVEL-Session-Private words-2001-01-01T00-00-00");
    EXPECT_GT(std::filesystem::file_size(exported.exportDirectory / "session.pdf"), 0u);
    test::expectExportFolderPassesItsChecks(exported.exportDirectory);
    test::TemporaryFolder folder;
    const KORVELDiagnosticBundleResult result = KORVELDiagnosticBundleService::standard()->exportBundle(folder.path(), Date{}, std::nullopt);
    // The same Date{} in a compact form with milliseconds, 20010101T000000000Z.
    EXPECT_EQ(result.bundleDirectory, folder / "KORVEL-Diagnostics-20010101T000000000Z");
    EXPECT_TRUE(std::filesystem::is_regular_file(result.manifestURL));
}

TEST(KORVELApplicationDelegateExport, DiagnosticsAskForAFolderAndReportTheBundle) {
    // No Session is loaded or selected, so the command must work without one.
    ExportFixture f({});
    // The script captures this by reference and returns it at each run: empty stands for a
    // cancelled dialog, and setting it later makes the same script choose a folder.
    std::optional<std::filesystem::path> chosen;
    QString title;
    QString prompt;
    // Starts at a value other than the expected Directory, so the check fails if the script never
    // ran.
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    f.folderChooser->setScript([&](QFileDialog& dialog) {
        title = dialog.windowTitle();
        prompt = dialog.labelText(QFileDialog::Accept);
        mode = dialog.fileMode();
        return chosen;
    });
    // Cancelled: nothing happens.
    f.press(MainMenuAction::exportRedactedDiagnostics);
    f.awaitExports();
    EXPECT_EQ(title, "Choose KORVEL Diagnostic Folder");
    EXPECT_EQ(prompt, "Export");
    EXPECT_EQ(mode, QFileDialog::Directory);
    EXPECT_TRUE(f.diagnostics->folders.empty());
    EXPECT_TRUE(f.alerts->alerts.empty());

    chosen = f.folder / "Reports";
    f.alerts->answer = 0;
    f.delegate->exportRedactedDiagnostics();
    f.awaitExports();
    const std::filesystem::path bundle = f.folder / "Reports" / "KORVEL Diagnostics";
    ASSERT_EQ(f.alerts->alerts.size(), 1u);
    EXPECT_EQ(f.alerts->alerts[0],
              reportAlert(KORVELAlert::Style::informational, "Redacted Diagnostics Exported",
                          "No Session content, prompts, attachments, credentials, absolute paths, or raw memory were included.\n\n" +
                              bundle.string(),
                          {"Show in File Manager", "OK"}));
    EXPECT_EQ(f.revealed, std::vector<std::filesystem::path>{bundle});

    f.diagnostics->failure = "You don’t have permission to save the file “Reports” in the folder “KORVEL”.";
    f.delegate->exportRedactedDiagnostics();
    f.awaitExports();
    // The error's text must arrive unchanged, its curly quotes included.
    EXPECT_EQ(f.alerts->alerts.back(), reportAlert(KORVELAlert::Style::warning, "Diagnostic Export Failed", *f.diagnostics->failure, {"OK"}));
}

TEST(KORVELApplicationDelegateExport, AttachPinAndArchiveActOnTheKeyWindowsSession) {
    const KORVELSession first = workspaceSession("First", Date{1000});
    const KORVELSession second = workspaceSession("Second", Date{1100});
    ExportFixture f({first, second});
    KORVELApplicationDelegate& d = *f.delegate;
    f.select(first.id);
    d.showDetachedSession(second.id, false);
    DetachedSessionWindow* detached = d.detachedWindow(second.id);
    ASSERT_NE(detached, nullptr);

    // "Attach Files…" with the detached window as key window opens its importer, not the primary's.
    f.key = detached;
    f.press(MainMenuAction::attachFilesToSelectedSession);
    // Each window has a state of its own, so checking both shows that the command followed the key
    // window.
    EXPECT_TRUE(detached->workspaceWindowState()->showsAttachmentImporter());
    EXPECT_FALSE(d.primaryWindowState().showsAttachmentImporter());

    // Pin and archive the primary window's Session.
    f.key = d.workspaceWindow();
    f.press(MainMenuAction::togglePinnedSelectedSession);
    // Looked up in the model each time, because the local Session is a copy that the commands do
    // not change.
    EXPECT_TRUE(d.model().session(first.id)->isPinned);
    f.press(MainMenuAction::togglePinnedSelectedSession);
    EXPECT_FALSE(d.model().session(first.id)->isPinned);
    d.toggleArchivedSelectedSession();
    EXPECT_TRUE(d.model().session(first.id)->isArchived);

    // Archived: neither pinned nor given files, even when the commands are called directly; it
    // can be restored.
    d.togglePinnedSelectedSession();
    // It was unpinned before, so a toggle that went through would read true here.
    EXPECT_FALSE(d.model().session(first.id)->isPinned);
    d.attachFilesToSelectedSession();
    EXPECT_FALSE(d.primaryWindowState().showsAttachmentImporter());
    d.toggleArchivedSelectedSession();
    EXPECT_FALSE(d.model().session(first.id)->isArchived);
}
