/*
 * Works out the composer's detail texts and rows (attachment status, usage totals, PDF mode,
 * exclusions, guidance) and carries out the file actions that belong to them. The rows are
 * computed on demand from the current Session, model_ and windowState_; an empty optional means
 * that there is nothing to show. Some methods come in two forms: the one without arguments calls
 * filesToSend() itself, the other takes the list, so that several rows can be built from the same
 * one. Files have two origins, and this decides how they leave a request: manual ones are removed
 * from the pending list, others are excluded by id for the Session.
 */
#include <limits>

#include <QLocale>

#include "Application/LocalModelsPresentation/ModelCapabilityPresentation.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "Providers/PrivateModePreferences.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "Views/Workspace/AttachmentSummaryText.h"
#include "Views/Workspace/SessionModelStatusText.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

bool isPDF(KORVELAttachmentFormat format) {
    return format == KORVELAttachmentFormat::searchablePDF || format == KORVELAttachmentFormat::scannedPDF;
}

// Idle has no symbol. composerGuidance() returns before it asks for one in that phase.
std::string_view phaseSymbol(SessionRequestPhase::Case phase) {
    switch (phase) {
        case SessionRequestPhase::Case::waiting: return "clock";
        case SessionRequestPhase::Case::releasingModel: return "arrow.down.circle";
        case SessionRequestPhase::Case::preparingModel: return "shippingbox";
        case SessionRequestPhase::Case::preflighting: return "number.circle";
        case SessionRequestPhase::Case::generating: return "waveform";
        case SessionRequestPhase::Case::idle: return "";
    }
    return "";
}

}  // namespace

// Ready files take precedence over the description of what the model accepts: a count of 3 gives
// "3 attachments ready" whatever model is chosen. With no files the Client is described first,
// then the Local model, and the text is empty if neither has anything to say.
std::string SessionWorkspaceViewModel::pendingAttachmentStatus(std::int64_t count, const std::optional<CuratedModel>& selectedModel) const {
    if (count == 1) return "1 attachment ready";
    if (count >= 2) return std::to_string(count) + " attachments ready";
    const KORVELSession& session = currentSession();
    if (session.providerTarget) {
        // A target whose connection is not found is no dead end: control falls through to the
        // Local model below.
        if (const std::optional<ProviderConnection> connection = model_.providers().connection(session.providerTarget->connectionID)) {
            return connection->imageInputEnabled(session.providerTarget->modelID)
                       ? "Text, documents and images"
                       : "Text and documents \u00B7 configure Image input in Client settings";
        }
    }
    if (selectedModel) {
        const std::string description = ModelCapabilityPresentation::supportedInputDescription(selectedModel->supportedInputModalities());
        if (!description.empty()) return "Supported input: " + description;
    }
    return {};
}

SessionWorkspaceViewModel::AttachRow SessionWorkspaceViewModel::attachRow() const { return attachRow(filesToSend()); }

SessionWorkspaceViewModel::AttachRow SessionWorkspaceViewModel::attachRow(const std::vector<FileToSend>& files) const {
    AttachRow row;
    row.isImporting = state.isImportingAttachments;
    // One import at a time: the row is disabled while one runs, as well as for an archived
    // Session, a companion model issue or an import service that is not available.
    row.isEnabled = !currentSession().isArchived && !state.isImportingAttachments && !companionModelIssue() &&
                    model_.attachmentImportService().isAvailable();
    row.status = pendingAttachmentStatus(static_cast<std::int64_t>(files.size()), model_.selectedInstalledModel(session_.id));
    return row;
}

void SessionWorkspaceViewModel::attachFiles() {
    // This may refuse, so it runs before anything is changed; on false neither the details panel
    // nor the importer flag is touched.
    if (!prepareCompanionSelection()) return;
    if (given_.presentation == Presentation::companion && state.isCompanionDetailsPresented) {
        state.isCompanionDetailsPresented = false;
        stateChanged();
    }
    windowState_.showsAttachmentImporter.set(true);
}

std::optional<SessionWorkspaceViewModel::UsageSummary> SessionWorkspaceViewModel::usageSummary() const { return usageSummary(filesToSend()); }

std::optional<SessionWorkspaceViewModel::UsageSummary> SessionWorkspaceViewModel::usageSummary(const std::vector<FileToSend>& files) const {
    if (files.empty()) return std::nullopt;
    // The totals saturate: a sum beyond the 64-bit range stops at the limit, where plain signed
    // addition would be undefined behaviour.
    std::int64_t bytes = 0;
    std::int64_t characters = 0;
    for (const FileToSend& file : files) {
        bytes = saturatingAdd(bytes, file.attachment.byteCount);
        characters = saturatingAdd(characters, file.attachment.extractedCharacterCount);
    }
    UsageSummary summary;
    // QLocale() formats with the application's default locale, so 12345 characters read "12,345"
    // in US English. The file count comes from std::to_string and is not grouped.
    summary.line = std::to_string(files.size()) + " files \u00B7 " + binaryAttachmentSize(bytes) + " \u00B7 " +
                   QLocale().toString(static_cast<qlonglong>(characters)).toStdString() + " extracted characters";
    summary.note = currentSession().providerTarget
                       ? "Provider limits apply. Image token usage varies by provider; no exact remote token-fit check is available."
                       : "These are provisional safeguards. Exact token fit is calculated with the selected model when you Send.";
    return summary;
}

std::optional<SessionWorkspaceViewModel::PDFModeRow> SessionWorkspaceViewModel::pdfModeRow() const { return pdfModeRow(filesToSend()); }

// The row needs a selected installed model whose id and revision the native PDF policy supports,
// and at least one PDF among the files.
std::optional<SessionWorkspaceViewModel::PDFModeRow> SessionWorkspaceViewModel::pdfModeRow(const std::vector<FileToSend>& files) const {
    const std::optional<CuratedModel> selected = model_.selectedInstalledModel(session_.id);
    if (!selected || !selected->revision || !KORVELNativePDFPolicy::supports(selected->id, *selected->revision)) return std::nullopt;
    PDFModeRow row;
    // The mode is read before the loop because each coverage line is worded for it. After
    // setPDFProcessingMode() the row has to be built again, or its lines describe the previous
    // mode.
    row.mode = windowState_.pdfProcessingMode(session_.id);
    for (const FileToSend& file : files) {
        if (!isPDF(file.attachment.format)) continue;
        row.coverageLines.push_back(file.attachment.displayName + ": " + file.attachment.pdfCoverageDescription(row.mode));
    }
    // Files without a PDF among them leave no lines, and the whole row is dropped. An archived
    // Session or a send in preparation, by contrast, keeps the row and only disables it.
    if (row.coverageLines.empty()) return std::nullopt;
    row.isEnabled = !currentSession().isArchived && !state.isPreparingAttachmentsForSend;
    return row;
}

void SessionWorkspaceViewModel::setPDFProcessingMode(KORVELPDFProcessingMode mode) { windowState_.setPDFProcessingMode(mode, session_.id); }

std::optional<std::string> SessionWorkspaceViewModel::exclusionRowText() const {
    const auto& strategies = windowState_.contextStrategiesBySession();
    // With noMemory chosen the exclusions are not reported, but they are not cleared here either,
    // so the row can return once another strategy is set. A Session without an entry does not
    // count as noMemory.
    if (const auto entry = strategies.find(session_.id); entry != strategies.end() && entry->second == KORVELContextStrategy::noMemory) {
        return std::nullopt;
    }
    const std::set<UUID> excluded = windowState_.excludedAutomaticAttachmentIDs(session_.id);
    if (excluded.empty()) return std::nullopt;
    return std::to_string(excluded.size()) + " context-selected file(s) excluded from this request";
}

// Undoes the exclusions that removeOrExclude() made, one id at a time. Manual attachments removed
// from the pending list do not come back this way.
void SessionWorkspaceViewModel::restoreExcludedFiles() {
    for (const UUID& id : windowState_.excludedAutomaticAttachmentIDs(session_.id)) windowState_.setAutomaticAttachmentExcluded(false, id, session_.id);
}

// Only a manual file sits in the pending list and can be taken out of it. Any other file is marked
// as excluded by its id, which restoreExcludedFiles() can reverse.
void SessionWorkspaceViewModel::removeOrExclude(const FileToSend& file) {
    if (file.origin == FileToSend::Origin::manual) {
        removePendingAttachment(file.attachment);
        return;
    }
    windowState_.setAutomaticAttachmentExcluded(true, file.attachment.id, session_.id);
}

// Takes the attachment out of the pending list alone; the Session's own attachments are not
// touched, and the notice tells the user so.
void SessionWorkspaceViewModel::removePendingAttachment(const KORVELAcceptedAttachment& attachment) {
    windowState_.removeAttachment(attachment.id, session_.id);
    windowState_.attachmentNotice.set(attachment.displayName + " was removed from the next request. Its managed Session copy was retained.");
}

// The first condition that matches wins, so the order is the priority: archived Session, request
// running elsewhere, Client target, then the state of the Local model. No line at all means that
// nothing needs explaining.
std::optional<SessionWorkspaceViewModel::GuidanceLine> SessionWorkspaceViewModel::composerGuidance() const {
    const KORVELSession& session = currentSession();
    if (session.isArchived) return GuidanceLine{"Restore this Session to continue.", "arrow.uturn.backward.circle", "archived-session-guidance"};
    if (model_.hasActiveRequestInAnotherSessionThan(session.id)) {
        return GuidanceLine{"Another Session has an active request. Wait for it to finish or stop it before sending here.", "hourglass",
                            "another-session-local-request-guidance"};
    }
    if (session.providerTarget) {
        // While Private Mode is on, the Client's name is not shown even though the Session still
        // has it as its target; the line speaks of the Local model instead.
        if (model_.privateModePreferences().isEnabled()) {
            const bool hasLocal = model_.localModels().preferredInstalledSessionModel().has_value();
            return GuidanceLine{hasLocal ? "Private Mode \u00B7 Preparing default Local model" : "Private Mode \u00B7 No Local model available",
                                "checkmark.shield.fill", ""};
        }
        const std::optional<ProviderConnection> connection = model_.providers().connection(session.providerTarget->connectionID);
        return GuidanceLine{(connection ? connection->name : std::string("Unavailable connection")) + " \u00B7 " + session.providerTarget->modelID,
                            "network", ""};
    }
    const std::optional<CuratedModel> selected = model_.selectedInstalledModel(session.id);
    if (!selected) return GuidanceLine{"Install a model in Settings > Models, then select it above.", "shippingbox", "choose-local-model-guidance"};
    // A loaded model gives no line in any phase. The phase text below therefore appears only for a
    // request whose model is not loaded.
    if (model_.isModelLoaded(selected->id, session.id)) return std::nullopt;
    const SessionRequestPhase phase = model_.requestPhase(session.id);
    if (phase.kind == SessionRequestPhase::Case::idle) return std::nullopt;
    return GuidanceLine{sessionModelStatusText(*selected, phase), std::string(phaseSymbol(phase.kind)), ""};
}

}  // namespace korvel
