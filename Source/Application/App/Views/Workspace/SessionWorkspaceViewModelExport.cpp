/*
 * Exports the current Session in the background and keeps the notice row that reports on it.
 * exportSession() copies its inputs first, hands the writing to a worker executor, and a coroutine
 * started on the main executor puts the outcome back into state. state.isExporting stays set for
 * the whole run; it refuses a second export and holds back the reveal and dismiss controls. The
 * directory is stored only after a success, which is what makes revealing it possible.
 */
#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/ApplicationExecutors.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Views/Shell/FileRevealer.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

// What one export writes, taken when it starts: later edits of the Session do not reach it.
struct ExportInputs {
    // Shared ownership keeps the service alive until the worker is done, even if the view model is
    // destroyed in the meantime.
    std::shared_ptr<const KORVELSessionExportService> service;
    KORVELSession session;
    KORVELSessionExportRequest request;
    std::optional<CuratedModelCatalogue> catalogue;
    std::optional<std::string> projectName;
};

}  // namespace

bool SessionWorkspaceViewModel::canExportSession() const {
    return given_.exportService != nullptr && given_.chooseExportOptions != nullptr && !state.isExporting;
}

void SessionWorkspaceViewModel::exportSession() {
    // This check also guarantees that the two members used below, chooseExportOptions and
    // exportService, are set.
    if (!canExportSession()) return;
    const std::optional<KORVELSessionExportRequest> request = given_.chooseExportOptions();
    // No request means that no options were chosen. State is untouched up to here, so the notice
    // of an earlier export stays.
    if (!request) return;
    auto inputs = std::make_shared<ExportInputs>();
    inputs->service = given_.exportService;
    inputs->session = currentSession();
    inputs->request = *request;
    inputs->catalogue = model_.localModels().catalogue();
    inputs->projectName = projectName();
    // Set before the work is started, so that canExportSession() already refuses another call
    // while this one waits for the worker.
    state.isExporting = true;
    state.exportedDirectory.reset();
    state.exportNotice = "Exporting " + inputs->session.title + "\u2026";
    stateChanged();

    Executor& worker = given_.exportExecutor != nullptr ? *given_.exportExecutor : applicationBackgroundExecutor();
    // The lambda captures nothing and takes all it needs as parameters. A coroutine keeps its
    // parameters in its own frame, whereas captures belong to the lambda object, which is gone
    // when exportSession() returns.
    auto run = [](SessionWorkspaceViewModel* self, std::weak_ptr<bool> alive, Executor* worker,
                  std::shared_ptr<const ExportInputs> inputs) -> Task<void> {
        std::optional<KORVELSessionExportResult> result;
        std::string failure;
        try {
            // Made outside the await: the closure is no temporary of the suspending expression.
            auto work = runOn(*worker, [inputs] {
                return inputs->service->exportSession(inputs->session, inputs->request.parentDirectory, inputs->catalogue,
                                                      inputs->projectName, inputs->request.formats, Date::now());
            });
            result = co_await std::move(work);
        } catch (...) {
            // The failure is turned into text instead of leaving the coroutine, so the code that
            // clears isExporting runs on both paths.
            failure = errorDescription(std::current_exception());
        }
        // The view model may have been destroyed during the wait, so this check has to come before
        // the first use of self. The export itself has finished by then; only its notice is lost.
        const std::shared_ptr<bool> living = alive.lock();
        if (!living || !*living) co_return;
        if (result) {
            std::string notice = "Exported " + std::to_string(result->copiedAttachmentCount) + " attachment(s) to " +
                                 result->exportDirectory.string();
            // With 3 copied and 1 unavailable, the notice gives "Exported 3 attachment(s) to" and
            // the folder, followed by "1 attachment(s) were listed but unavailable."
            if (result->unavailableAttachmentCount > 0) {
                notice += " \u00B7 " + std::to_string(result->unavailableAttachmentCount) + " attachment(s) were listed but unavailable.";
            }
            self->state.exportNotice = std::move(notice);
            self->state.exportedDirectory = result->exportDirectory.string();
        } else {
            self->state.exportedDirectory.reset();
            self->state.exportNotice = "Export failed: " + failure;
        }
        self->state.isExporting = false;
        self->stateChanged();
    };
    detach(model_.mainExecutor(), run(this, alive_, &worker, std::shared_ptr<const ExportInputs>(std::move(inputs))));
}

std::optional<SessionWorkspaceViewModel::ExportNoticeRow> SessionWorkspaceViewModel::exportNoticeRow() const {
    if (given_.presentation != Presentation::workspace || !state.exportNotice) return std::nullopt;
    ExportNoticeRow row;
    row.text = *state.exportNotice;
    row.symbol = state.isExporting ? "arrow.triangle.2.circlepath" : "checkmark.circle";
    // A failed export leaves no directory, so its notice can be dismissed but offers nothing to
    // reveal.
    row.showsReveal = !state.isExporting && state.exportedDirectory.has_value();
    row.showsDismiss = !state.isExporting;
    return row;
}

void SessionWorkspaceViewModel::revealExportedDirectory() {
    if (state.isExporting || !state.exportedDirectory) return;
    const std::filesystem::path folder(*state.exportedDirectory);
    if (given_.revealInFileManager) {
        given_.revealInFileManager(folder);
    } else {
        // The revealer lives until the file manager answered.
        auto* revealer = new FileRevealer;
        // Connected before reveal() is called, so a finished signal sent during that call is not
        // missed. deleteLater defers the deletion because the revealer is still emitting at that
        // moment.
        QObject::connect(revealer, &FileRevealer::finished, revealer, &QObject::deleteLater);
        revealer->reveal(folder);
    }
}

void SessionWorkspaceViewModel::dismissExportNotice() {
    if (!state.exportNotice && !state.exportedDirectory) return;
    state.exportNotice.reset();
    state.exportedDirectory.reset();
    stateChanged();
}

}  // namespace korvel
