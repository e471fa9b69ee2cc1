#include "Application/Workspace/SessionInspectorEvidenceResolver.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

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

constexpr SessionInspectorFlag allFlags[] = {
    SessionInspectorFlag::session,     SessionInspectorFlag::storedAttachments,   SessionInspectorFlag::selectedRequest,
    SessionInspectorFlag::context,     SessionInspectorFlag::model,               SessionInspectorFlag::performance,
    SessionInspectorFlag::generationLifecycle, SessionInspectorFlag::attachments, SessionInspectorFlag::errors,
    SessionInspectorFlag::storageAudit,
};

}  // namespace

KORVELAttachmentReference storedAttachmentReference(const KORVELAcceptedAttachment& attachment) {
    KORVELAttachmentReference reference = KORVELAttachmentReference::transmittedReference(attachment);
    reference.transmissionState = "stored";
    reference.reason = std::nullopt;
    return reference;
}

bool SessionWorkspaceViewModel::isInspectorSectionExpanded(SessionInspectorFlag flag) const { return state.*flagMember(flag); }

void SessionWorkspaceViewModel::setInspectorSectionExpanded(SessionInspectorFlag flag, bool expanded) {
    bool& value = state.*flagMember(flag);
    if (value == expanded) return;
    value = expanded;
    changes_.notifyChanged();
}

void SessionWorkspaceViewModel::inspectorDidAppear() {
    using Section = SessionInspectorPresentationContract::Section;
    const std::optional<UUID> turnID = windowState_.inspectorTurnID(session_.id);
    if (!turnID || SessionInspectorEvidenceResolver::selectedTurn(turnID, currentSession()) == nullptr) return;
    applyInspectorSelection({*turnID, true,
                             {Section::selectedRequest, Section::contextSent, Section::performanceAndMemory, Section::generationLifecycle}});
}

SessionInspectorContent SessionWorkspaceViewModel::inspectorContent() const {
    SessionInspectorInputs inputs;
    const KORVELSession& session = currentSession();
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
    inputs.catalogue = catalogue ? &*catalogue : nullptr;
    inputs.modelHubBaseURL = std::string(ManagedModelInstaller::hubBaseURL);
    inputs.expanded.clear();
    for (const SessionInspectorFlag flag : allFlags) inputs.expanded.push_back(isInspectorSectionExpanded(flag));
    inputs.storedAttachmentItems = storedAttachmentItems();
    return makeSessionInspectorContent(inputs);
}

std::vector<InspectorItem> SessionWorkspaceViewModel::storedAttachmentItems() const {
    using Item = InspectorItem;
    const std::vector<KORVELAcceptedAttachment>& attachments = currentSession().attachments;
    std::vector<Item> rows;
    bool anyVerifying = false;
    for (std::size_t index = 0; index < attachments.size(); ++index) {
        const KORVELAcceptedAttachment& attachment = attachments[index];
        const bool verifying = state.verifyingAttachmentIDs.contains(attachment.id);
        anyVerifying = anyVerifying || verifying;
        std::vector<Item> parts;
        Item title = Item::line(attachment.displayName, Item::Style::caption);
        title.isBold = true;
        title.isSelectable = true;
        parts.push_back(std::move(title));
        Item digest = Item::line("SHA-256 " + attachment.contentSHA256, Item::Style::caption2, Item::Tone::secondary);
        digest.isMonospaced = true;
        digest.isSelectable = true;
        parts.push_back(std::move(digest));
        if (verifying) {
            parts.push_back(Item::line("Verifying managed file\u2026", Item::Style::caption2, Item::Tone::secondary, "clock"));
        } else if (const auto found = state.attachmentVerifications.find(attachment.id); found != state.attachmentVerifications.end()) {
            const bool verified = found->second.kind == KORVELManagedAttachmentVerification::Kind::verified;
            Item status = Item::line(found->second.displayText(), Item::Style::caption2,
                                     verified ? Item::Tone::secondary : Item::Tone::warning,
                                     verified ? "checkmark.shield" : "exclamationmark.triangle");
            status.isSelectable = true;
            parts.push_back(std::move(status));
        }
        rows.push_back(Item::group(std::move(parts), 6, "stored-attachment-" + attachment.id.uuidString()));
        // Every row but the last is followed by a divider.
        if (attachment.id != attachments.back().id) rows.push_back(Item::divider());
    }
    Item verify;
    verify.kind = Item::Kind::button;
    verify.label = "Verify Stored Files";
    verify.symbol = "checkmark.shield";
    verify.tooltip = "Verify retained Session attachment bytes against their stored SHA-256 values";
    verify.identifier = "verify-stored-session-attachments";
    verify.isEnabled = !anyVerifying;
    verify.action = Item::Action::verifyStoredFiles;
    rows.push_back(std::move(verify));
    return rows;
}

void SessionWorkspaceViewModel::performInspectorAction(InspectorItem::Action action, const std::optional<UUID>&) {
    switch (action) {
        case InspectorItem::Action::verifyStoredFiles: {
            const std::vector<KORVELAcceptedAttachment>& attachments = currentSession().attachments;
            for (const KORVELAcceptedAttachment& attachment : attachments) {
                if (state.verifyingAttachmentIDs.contains(attachment.id)) return;
            }
            std::vector<KORVELAttachmentReference> references;
            for (const KORVELAcceptedAttachment& attachment : attachments) references.push_back(storedAttachmentReference(attachment));
            verifyAttachments(references);
            return;
        }
        case InspectorItem::Action::reuseStoredAttachment:
        case InspectorItem::Action::auditStorage:
        case InspectorItem::Action::none: return;
    }
}

}  // namespace korvel
