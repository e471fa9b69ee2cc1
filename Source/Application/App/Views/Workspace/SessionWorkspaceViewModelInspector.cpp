/*
 * Drives the Session inspector: which sections are open, what they contain and what their actions
 * do. Each SessionInspectorFlag stands for one bool in ViewState, and flagMember() is the single
 * mapping that both reading and writing go through. inspectorContent() collects the inputs afresh
 * on each call and leaves the layout to makeSessionInspectorContent(). performInspectorAction()
 * works on the attachments of the current Session and turns them into references before they are
 * verified or audited.
 */
#include "Application/Workspace/SessionInspectorEvidenceResolver.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Attachments/AttachmentImportService.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

// Returns a pointer to the member rather than its value, so the getter and the setter can share
// it. A value outside the enumerators falls back to the session section.
bool SessionWorkspaceViewModel::ViewState::* flagMember(SessionInspectorFlag flag) {
    using State = SessionWorkspaceViewModel::ViewState;
    switch (flag) {
        case SessionInspectorFlag::session: return &State::isSessionInspectorExpanded;
        case SessionInspectorFlag::storedAttachments: return &State::isStoredAttachmentsInspectorExpanded;
        case SessionInspectorFlag::selectedRequest: return &State::isRequestInspectorExpanded;
        case SessionInspectorFlag::context: return &State::isContextInspectorExpanded;
        case SessionInspectorFlag::model: return &State::isModelInspectorExpanded;
        case SessionInspectorFlag::performance: return &State::isPerformanceInspectorExpanded;
        case SessionInspectorFlag::generationLifecycle: return &State::isGenerationLifecycleInspectorExpanded;
        case SessionInspectorFlag::attachments: return &State::isAttachmentsInspectorExpanded;
        case SessionInspectorFlag::errors: return &State::isErrorsInspectorExpanded;
        case SessionInspectorFlag::storageAudit: return &State::isAttachmentStorageAuditInspectorExpanded;
    }
    return &State::isSessionInspectorExpanded;
}

// The expanded states are handed on as a bare list without their flags, so position carries the
// meaning: index 0 is session, index 4 is model. A new flag needs an entry here and a case in
// flagMember().
constexpr SessionInspectorFlag allFlags[] = {
    SessionInspectorFlag::session,     SessionInspectorFlag::storedAttachments,   SessionInspectorFlag::selectedRequest,
    SessionInspectorFlag::context,     SessionInspectorFlag::model,               SessionInspectorFlag::performance,
    SessionInspectorFlag::generationLifecycle, SessionInspectorFlag::attachments, SessionInspectorFlag::errors,
    SessionInspectorFlag::storageAudit,
};

}  // namespace

// Starts from the reference for a transmitted file and overrides what does not fit a file that is
// merely kept: the state becomes "stored" and the reason is cleared.
KORVELAttachmentReference storedAttachmentReference(const KORVELAcceptedAttachment& attachment) {
    KORVELAttachmentReference reference = KORVELAttachmentReference::transmittedReference(attachment);
    reference.transmissionState = "stored";
    reference.reason = std::nullopt;
    return reference;
}

bool SessionWorkspaceViewModel::isInspectorSectionExpanded(SessionInspectorFlag flag) const { return state.*flagMember(flag); }

void SessionWorkspaceViewModel::setInspectorSectionExpanded(SessionInspectorFlag flag, bool expanded) {
    bool& value = state.*flagMember(flag);
    // Listeners are told only of a real change; setting a section to the state it already has does
    // nothing.
    if (value == expanded) return;
    value = expanded;
    changes_.notifyChanged();
}

void SessionWorkspaceViewModel::inspectorDidAppear() {
    using Section = SessionInspectorPresentationContract::Section;
    const std::optional<UUID> turnID = windowState_.inspectorTurnID(session_.id);
    // The remembered turn may not be found in this Session. In that case the selection and the
    // open sections stay as they are.
    if (!turnID || SessionInspectorEvidenceResolver::selectedTurn(turnID, currentSession()) == nullptr) return;
    applyInspectorSelection({*turnID, true,
                             {Section::selectedRequest, Section::contextSent, Section::performanceAndMemory, Section::generationLifecycle}});
}

SessionInspectorContent SessionWorkspaceViewModel::inspectorContent() const {
    SessionInspectorInputs inputs;
    const KORVELSession& session = currentSession();
    // The session, folders and catalogue are borrowed as pointers, not copied. They have to stay
    // valid until makeSessionInspectorContent() returns at the end of this method.
    inputs.session = &session;
    inputs.inspectedTurnID = windowState_.inspectorTurnID(session.id);
    if (session.projectID) {
        for (const KORVELProject& project : model_.projects()) {
            if (project.id == *session.projectID) {
                inputs.notebookName = project.name;
                break;
            }
        }
    }
    inputs.folders = &model_.notebookFolders();
    const auto& catalogue = model_.localModels().catalogue();
    // Without a loaded catalogue the pointer is null, which is how the content builder learns that
    // there is none.
    inputs.catalogue = catalogue ? &*catalogue : nullptr;
    inputs.modelHubBaseURL = std::string(ManagedModelInstaller::hubBaseURL);
    inputs.expanded.clear();
    // Filled in the order of allFlags, one entry for each flag.
    for (const SessionInspectorFlag flag : allFlags) inputs.expanded.push_back(isInspectorSectionExpanded(flag));
    inputs.storedAttachmentItems = storedAttachmentItems();
    inputs.storageAuditItems = storageAuditItems();
    return makeSessionInspectorContent(inputs);
}

// The attachment id matters only for reuseStoredAttachment; the other actions ignore it and work
// on the whole Session.
void SessionWorkspaceViewModel::performInspectorAction(InspectorItem::Action action, const std::optional<UUID>& attachmentID) {
    switch (action) {
        case InspectorItem::Action::verifyStoredFiles: {
            const std::vector<KORVELAcceptedAttachment>& attachments = currentSession().attachments;
            for (const KORVELAcceptedAttachment& attachment : attachments) {
                // A single attachment still being verified stops the action for all of them, so
                // two runs never cover the same file at once.
                if (state.verifyingAttachmentIDs.contains(attachment.id)) return;
            }
            std::vector<KORVELAttachmentReference> references;
            for (const KORVELAcceptedAttachment& attachment : attachments) references.push_back(storedAttachmentReference(attachment));
            verifyAttachments(references);
            return;
        }
        case InspectorItem::Action::reuseStoredAttachment:
            // Without an id there is nothing to reuse, and an id that matches no attachment of the
            // current Session ends just as quietly below.
            if (!attachmentID) return;
            for (const KORVELAcceptedAttachment& attachment : currentSession().attachments) {
                if (attachment.id == *attachmentID) {
                    reuseStoredAttachment(attachment);
                    return;
                }
            }
            return;
        case InspectorItem::Action::auditStorage: {
            // A second audit is not started while one runs, and none is started when the service
            // is unavailable.
            if (state.isAuditingAttachmentStorage || !model_.attachmentImportService().isAvailable()) return;
            std::vector<KORVELAttachmentReference> references;
            for (const KORVELAcceptedAttachment& attachment : currentSession().attachments) {
                references.push_back(storedAttachmentReference(attachment));
            }
            auditAttachmentStorage(references);
            return;
        }
        case InspectorItem::Action::none: return;
    }
}

}  // namespace korvel
