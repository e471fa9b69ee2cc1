/*
 * Brings files handed to the composer into a Session: it checks the request, removes duplicate
 * paths, and runs the import in a detached coroutine that records accepted and rejected files.
 * state.isImportingAttachments is set once all checks have passed and admits one import at a time
 * for this view model. The results go to the workspace model and the window state under the given
 * sessionID, not through the view model, which may no longer exist by then.
 */
#include <set>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELPlatform/Async/Start.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

void SessionWorkspaceViewModel::importAttachmentURLs(const std::vector<std::filesystem::path>& files, const UUID& sessionID) {
    if (!model_.didLoadSessionStoreSuccessfully()) {
        windowState_.attachmentNotice.set(std::string("Saved data is read-only until recovery is complete."));
        return;
    }
    if (!prepareCompanionSelection()) return;
    std::vector<std::filesystem::path> distinct;
    std::set<std::filesystem::path> seen;
    for (const std::filesystem::path& file : files) {
        // Normalising works on the text of the path alone and does not touch the disk:
        // "/a/./b.txt" and "/a/b.txt" become one entry, but a symbolic link and its target stay
        // two. The set only detects repeats; the vector keeps the order of the first occurrences.
        if (!file.empty() && seen.insert(file.lexically_normal()).second) distinct.push_back(file.lexically_normal());
    }
    if (distinct.empty()) {
        windowState_.attachmentNotice.set(std::string("KORVEL did not receive a readable file URL to attach."));
        return;
    }
    // Files that arrive during a running import are not queued. The notice asks for them to be
    // dropped again.
    if (state.isImportingAttachments) {
        windowState_.attachmentNotice.set(std::string(
            "KORVEL is already importing attachments. Wait for that import to finish, then drop the remaining files again."));
        return;
    }
    // A service that cannot import is never asked to.
    if (!model_.attachmentImportService().isAvailable()) return;
    state.isImportingAttachments = true;
    windowState_.attachmentNotice.set(std::nullopt);
    CompanionDesktopState* companion = given_.presentation == Presentation::companion ? given_.companionState : nullptr;
    // The token opens a preparation that the coroutine closes with endAttachmentPreparation().
    // Outside the companion presentation there is neither a companion state nor a token.
    const std::optional<UUID> token = companion != nullptr ? companion->beginAttachmentPreparation(sessionID) : std::nullopt;
    stateChanged();

    // What the import reads is taken now, once; a model change while it runs does not touch it.
    const std::optional<CuratedModel> selected = model_.selectedInstalledModel(sessionID);
    const std::optional<KORVELSession> session = model_.session(sessionID);
    std::set<KORVELModelInputModality> modalities = attachmentInputModalities(sessionID);
    std::optional<std::string> replacement;
    // Only a Session with a Client target gets a replacement text. It is used below for files
    // rejected because of their modality.
    if (session && session->providerTarget) replacement = providerAttachmentAdmissionMessage(sessionID);
    std::vector<KORVELAcceptedAttachment> pending = windowState_.pendingAttachments(sessionID);
    // Id and revision must both match. Another revision of the same model, or one without a
    // revision, does not allow scanned PDFs.
    const bool allowScannedPDF = selected && selected->id == RuntimeBrightArcRequest::modelID && selected->revision &&
                                 *selected->revision == RuntimeBrightArcRequest::revision();
    std::optional<std::string> modelName;
    if (selected) modelName = selected->displayName;

    // The task holds the view weakly: a switch to another Session destroys it, and the files
    // still land in the Session they were dropped on.
    auto run = [](SessionWorkspaceViewModel* self, std::weak_ptr<bool> alive, WorkspaceModel& model, WorkspaceWindowState& window,
                  CompanionDesktopState* companion, std::optional<UUID> token, std::vector<std::filesystem::path> files, UUID sessionID,
                  std::vector<KORVELAcceptedAttachment> pending, std::set<KORVELModelInputModality> modalities,
                  std::optional<std::string> modelName, bool allowScannedPDF, std::optional<std::string> replacement) -> Task<void> {
        // From here to the check of alive only the parameters are used, not self. The model, the
        // window and the companion are passed by reference or pointer, so they have to outlive the
        // import.
        KORVELAttachmentImportResult result = co_await model.attachmentImportService().importFiles(
            std::move(files), sessionID, std::move(pending), std::move(modalities), std::move(modelName), allowScannedPDF, std::nullopt);
        std::vector<KORVELRejectedAttachment> rejections = std::move(result.rejected);
        if (replacement) {
            for (KORVELRejectedAttachment& rejection : rejections) {
                // Only the wording changes; the reason stays, and rejections for other reasons
                // keep their own message.
                if (rejection.reason == KORVELAttachmentReason::modelModalityUnsupported) rejection.message = *replacement;
            }
        }
        bool appended = true;
        try {
            // The durable append comes before the window's list, so a file is offered for sending
            // only after the model has taken it. The accepted list is not moved, because the
            // window needs it next.
            co_await model.appendAttachmentsDurably(result.accepted, sessionID);
        } catch (...) {
            // The workspace model reports its own error; the accepted files are not offered.
            appended = false;
        }
        if (appended) window.appendAttachments(result.accepted, sessionID);
        // Rejections are recorded even if the append failed, since they do not depend on it.
        model.appendAttachmentRejections(rejections, sessionID);
        // Done before the check below, as the preparation has to end even when the view model is
        // gone; otherwise the companion would keep it open.
        if (companion != nullptr) companion->endAttachmentPreparation(token);
        const std::shared_ptr<bool> living = alive.lock();
        if (!living || !*living) co_return;
        self->state.isImportingAttachments = false;
        self->stateChanged();
    };
    detach(model_.mainExecutor(), run(this, alive_, model_, windowState_, companion, token, std::move(distinct), sessionID,
                                      std::move(pending), std::move(modalities), std::move(modelName), allowScannedPDF,
                                      std::move(replacement)));
}

}  // namespace korvel
