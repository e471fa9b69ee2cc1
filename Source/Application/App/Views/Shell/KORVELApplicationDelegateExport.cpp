// The application delegate's commands on the key window's Session (export, attachments, pin,
// archive) and the redacted diagnostic bundle.

#include <QPointer>

#include "Export/KORVELDiagnosticBundle.h"
#include "Export/KORVELSessionExport.h"
#include "Foundation/ApplicationExecutors.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Views/Shell/FileRevealer.h"
#include "Views/Shell/FolderChooser.h"
#include "Views/Shell/KORVELApplicationDelegate.h"
#include "Views/Shell/KORVELSessionExportOptionsPanel.h"

namespace korvel {

namespace {

// Carries the values one Session export needs, gathered on the main thread before the work starts.
// The worker reads the struct through a pointer to const, so nothing here changes while files are
// being written. projectName stays empty when the Session has no project or its project is not in
// the model's list.
struct ExportInputs {
    std::shared_ptr<KORVELSessionExportService> service;
    KORVELSession session;
    KORVELSessionExportRequest request;
    std::optional<CuratedModelCatalogue> catalogue;
    std::optional<std::string> projectName;
};

// Writes the export off the main thread and reports on it; the delegate may be gone by then.
// The inputs travel behind one pointer, so the closure and the coroutine's parameters stay plain
// copyable values.
Task<void> runSessionExport(QPointer<KORVELApplicationDelegate> delegate, Executor& background,
                            std::shared_ptr<const ExportInputs> inputs) {
    // The two outcomes are kept apart: the optional decides which alert appears, and failure is
    // just the text for the second one. An error whose description is empty is therefore still
    // reported as a failed export.
    std::optional<KORVELSessionExportResult> result;
    std::string failure;
    try {
        // Made outside the await: the closure is no temporary of the suspending expression.
        auto work = runOn(background, [inputs] {
            // Runs on the background executor. It reads from the shared inputs and not from the
            // delegate, which may be destroyed in the meantime; the captured pointer keeps the
            // inputs alive until the call returns.
            return inputs->service->exportSession(inputs->session, inputs->request.parentDirectory, inputs->catalogue,
                                                  inputs->projectName, inputs->request.formats, Date::now());
        });
        result = co_await std::move(work);
    } catch (...) {
        // The exception is turned into text here because the alert is raised further down, once
        // the delegate has been checked. Letting it escape would end the coroutine without a
        // report to the user.
        failure = errorDescription(std::current_exception());
    }
    // The QPointer turns null when the delegate is destroyed, so this test has to come after the
    // await and before the first use. A finished export then stays on disk and no alert is shown.
    if (!delegate) co_return;
    if (result) {
        delegate->presentExportResult("Session Exported",
                                      "Exported " + std::to_string(result->copiedAttachmentCount) + " attachment(s) to:\n" +
                                          result->exportDirectory.string(),
                                      KORVELAlert::Style::informational, result->exportDirectory);
    } else {
        // Passing no folder gives an alert with a lone OK button, as there is nothing to reveal.
        delegate->presentExportResult("Export Failed", failure, KORVELAlert::Style::warning, std::nullopt);
    }
}

// Follows the same course as runSessionExport: work in the background, keep either a result or an
// error text, then check the delegate before presenting. The folder travels behind a shared
// pointer that the closure copies, so the path outlives the caller's stack frame.
Task<void> runDiagnosticExport(QPointer<KORVELApplicationDelegate> delegate, Executor& background,
                               std::shared_ptr<KORVELDiagnosticBundleService> service,
                               std::shared_ptr<const std::filesystem::path> folder) {
    std::optional<KORVELDiagnosticBundleResult> result;
    std::string failure;
    try {
        auto work = runOn(background, [service, folder] { return service->exportBundle(*folder, Date::now(), std::nullopt); });
        result = co_await std::move(work);
    } catch (...) {
        failure = errorDescription(std::current_exception());
    }
    if (!delegate) co_return;
    if (result) {
        delegate->presentExportResult(
            "Redacted Diagnostics Exported",
            "No Session content, prompts, attachments, credentials, absolute paths, or raw memory were included.\n\n" +
                result->bundleDirectory.string(),
            KORVELAlert::Style::informational, result->bundleDirectory);
    } else {
        delegate->presentExportResult("Diagnostic Export Failed", failure, KORVELAlert::Style::warning, std::nullopt);
    }
}

// Ends the count of a running export (counted when it began) once it finished.
Task<void> counted(QPointer<KORVELApplicationDelegate> delegate, int& running, Task<void> work) {
    // The decrement sits in a destructor so that it runs on a normal end and on an exception
    // alike. The reference points at a counter inside the delegate, hence the test before touching
    // it. With two overlapping exports the count goes 0, 1, 2, and drops to 1 when the first ends,
    // alert included, since the awaited work presents the result too.
    struct Leave {
        QPointer<KORVELApplicationDelegate> delegate;
        int& running;
        ~Leave() {
            if (delegate) --running;
        }
    } leave{delegate, running};
    co_await std::move(work);
}

}  // namespace

// Collects the inputs, then hands them to a detached coroutine and returns at once. Without a
// Session in the key window, or when the options panel gives no request, it leaves before anything
// is counted or started.
void KORVELApplicationDelegate::exportSelectedSession() {
    const std::optional<KORVELSession> session = keyWindowSession();
    if (!session) return;
    const std::optional<KORVELSessionExportRequest> request = environment_.exportOptionsPanel->run();
    if (!request) return;
    // The export works on the Session as it is now; later edits do not reach it.
    auto inputs = std::make_shared<ExportInputs>();
    // Read again by ID, because the Session may have changed while the options panel was up. If
    // the model no longer has it, the copy taken before the panel serves instead.
    inputs->session = model().session(session->id).value_or(*session);
    inputs->request = *request;
    inputs->catalogue = model().localModels().catalogue();
    if (inputs->session.projectID) {
        for (const KORVELProject& project : model().projects()) {
            if (project.id == *inputs->session.projectID) {
                inputs->projectName = project.name;
                break;
            }
        }
    }
    inputs->service = environment_.sessionExportService();
    const QPointer<KORVELApplicationDelegate> self(this);
    // Counted before the coroutine is launched and after the last early return, so the count
    // covers the export from its start and a cancelled panel leaves it untouched. The matching
    // decrement is in counted().
    ++runningExports_;
    detach(mainExecutor_, counted(self, runningExports_, runSessionExport(self, *backgroundExecutor_, std::shared_ptr<const ExportInputs>(std::move(inputs)))));
}

// Bundles the export steps as closures for use outside the delegate. The three closures hold a
// QPointer, so calling them after the delegate is gone yields no request, no service or no action
// instead of touching a dead object.
SessionExportActions KORVELApplicationDelegate::sessionExportActions() {
    const QPointer<KORVELApplicationDelegate> self(this);
    SessionExportActions actions;
    actions.chooseOptions = [self]() -> std::optional<KORVELSessionExportRequest> {
        if (!self) return std::nullopt;
        return self->environment_.exportOptionsPanel->run();
    };
    actions.service = [self]() -> std::shared_ptr<const KORVELSessionExportService> {
        if (!self) return nullptr;
        return self->environment_.sessionExportService();
    };
    actions.revealInFileManager = [self](const std::filesystem::path& folder) {
        if (self) self->environment_.revealInFileManager(folder);
    };
    actions.executor = backgroundExecutor_;
    return actions;
}

void KORVELApplicationDelegate::attachFilesToSelectedSession() {
    const std::optional<KORVELSession> session = keyWindowSession();
    // Archived Sessions take no new attachments; the command then does nothing. Otherwise the
    // request goes to the router under the key window's identifier, which tells it which window
    // asked.
    if (!session || session->isArchived) return;
    commandRouter_.requestAttachmentImport(keyWindowIdentifier());
}

void KORVELApplicationDelegate::togglePinnedSelectedSession() {
    const std::optional<KORVELSession> session = keyWindowSession();
    if (!session || session->isArchived) return;
    model().togglePin(session->id);
    // Refreshes the menu at once, so that the item's state matches the new pin state.
    validateMenus();
}

void KORVELApplicationDelegate::toggleArchivedSelectedSession() {
    const std::optional<KORVELSession> session = keyWindowSession();
    if (!session) return;
    // The flag comes from a copy taken before the change, so one call makes exactly one move:
    // archived to unarchived, or the reverse.
    if (session->isArchived) {
        model().unarchive(session->id);
    } else {
        model().archive(session->id);
    }
    validateMenus();
}

// The folder is chosen first, and a dismissed chooser ends the command before the running count is
// raised. From there on it is counted and detached like a Session export.
void KORVELApplicationDelegate::exportRedactedDiagnostics() {
    FolderChooser::Request request;
    request.title = diagnosticFolderTitle;
    request.prompt = "Export";
    const std::optional<std::filesystem::path> folder = environment_.folderChooser->choose(request);
    if (!folder) return;
    const QPointer<KORVELApplicationDelegate> self(this);
    ++runningExports_;
    detach(mainExecutor_, counted(self, runningExports_,
                                  runDiagnosticExport(self, *backgroundExecutor_, environment_.diagnosticBundleService,
                                                      std::make_shared<const std::filesystem::path>(*folder))));
}

// Shared by both exports for success and failure. The presence of revealURL alone decides whether
// the reveal button is offered, so callers pass a folder when there is one to show.
void KORVELApplicationDelegate::presentExportResult(const std::string& title, const std::string& message, KORVELAlert::Style style,
                                                    const std::optional<std::filesystem::path>& revealURL) {
    KORVELAlert alert;
    alert.style = style;
    alert.messageText = title;
    alert.informativeText = message;
    alert.buttons = revealURL ? std::vector<std::string>{"Show in File Manager", "OK"} : std::vector<std::string>{"OK"};
    const KORVELAlertResponse response = environment_.alerts->present(alert);
    // The index alone is not enough: with a folder, button 0 is "Show in File Manager", but
    // without one button 0 is "OK". Testing revealURL first also keeps the dereference valid.
    if (revealURL && response.buttonIndex == 0) environment_.revealInFileManager(*revealURL);
}

}  // namespace korvel
