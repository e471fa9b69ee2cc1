/*
 * Builds the inspector rows for a session's stored attachments and runs the work behind their
 * buttons. The row builders only read the view state; reusing a file or auditing the storage marks
 * that state as busy, starts a coroutine on the main executor and writes the outcome back when the
 * import service answers. Both paths end in stateChanged, after which the rows can be built again
 * from the new state. Since the view model may go away during the wait, each coroutine tests the
 * shared alive flag before it touches the view model again.
 */
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Attachments/AttachmentImportService.h"
#include "KORVELPlatform/Async/Start.h"
#include "Views/Workspace/AttachmentSummaryText.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

using Item = InspectorItem;

// Which input a stored attachment of each format needs, and the word a refusal names it by.
struct StoredFormat {
    KORVELModelInputModality modality;
    const char* kindWord;
};

// Maps a format to the input a model must accept. The text formats leave the switch by break and
// share the final return, and so would a value that has no case here; a new binary format
// therefore needs its own case or it passes as text.
StoredFormat storedFormat(KORVELAttachmentFormat format) {
    using F = KORVELAttachmentFormat;
    using M = KORVELModelInputModality;
    switch (format) {
        case F::searchablePDF:
        case F::scannedPDF: return {M::document, "document"};
        case F::image: return {M::image, "image"};
        case F::audio: return {M::audio, "audio"};
        case F::video: return {M::video, "video"};
        case F::plainText:
        case F::sourceCode:
        case F::markdown:
        case F::json:
        case F::yaml:
        case F::xml:
        case F::csv: break;
    }
    return {M::text, "text"};
}

// These formats are the ones reuseStoredAttachment also checks for a valid runtime media
// reference. PDFs are not among them, although they need document input.
bool isMediaFormat(KORVELAttachmentFormat format) {
    return format == KORVELAttachmentFormat::image || format == KORVELAttachmentFormat::audio || format == KORVELAttachmentFormat::video;
}

Item button(std::string label, std::string symbol, std::string tooltip, std::string identifier, bool enabled, Item::Action action) {
    Item item;
    item.kind = Item::Kind::button;
    item.label = std::move(label);
    item.symbol = std::move(symbol);
    item.tooltip = std::move(tooltip);
    item.identifier = std::move(identifier);
    item.isEnabled = enabled;
    item.action = action;
    return item;
}

// Used for names, digests and results, which a user may want to select and copy. Passing progress
// lines call Item::line directly and stay plain.
Item selectableLine(std::string text, Item::Style style, Item::Tone tone, std::string symbol = {}) {
    Item item = Item::line(std::move(text), style, tone, std::move(symbol));
    item.isSelectable = true;
    return item;
}

}  // namespace

// Gives one group for each attachment, dividers between them, and the verify button at the end.
// Three attachments give six rows: three groups, two dividers and the button. With none, the loop
// is skipped and the button stands alone.
std::vector<InspectorItem> SessionWorkspaceViewModel::storedAttachmentItems() const {
    const std::vector<KORVELAcceptedAttachment>& attachments = currentSession().attachments;
    std::vector<Item> rows;
    bool anyVerifying = false;
    for (const KORVELAcceptedAttachment& attachment : attachments) {
        const std::string id = attachment.id.uuidString();
        const bool verifying = state.verifyingAttachmentIDs.contains(attachment.id);
        const bool reusing = state.reusingAttachmentIDs.contains(attachment.id);
        // Collected over all attachments, because a single running verification is enough to
        // disable the shared verify button below.
        anyVerifying = anyVerifying || verifying;
        std::vector<Item> parts;
        Item title = selectableLine(attachment.displayName, Item::Style::caption, Item::Tone::primary,
                                    std::string(attachmentFormatSymbol(attachment.format)));
        title.isBold = true;
        parts.push_back(std::move(title));
        parts.push_back(selectableLine(attachmentSummaryText(attachment), Item::Style::caption2, Item::Tone::secondary));
        Item digest = selectableLine("SHA-256 " + attachment.contentSHA256, Item::Style::caption2, Item::Tone::secondary);
        digest.isMonospaced = true;
        parts.push_back(std::move(digest));
        // A running verification hides the earlier result, so an outdated verdict isn't shown
        // beside the progress line. An attachment that was never checked gets neither line.
        if (verifying) {
            parts.push_back(Item::line("Verifying managed file\u2026", Item::Style::caption2, Item::Tone::secondary, "clock"));
        } else if (const auto found = state.attachmentVerifications.find(attachment.id); found != state.attachmentVerifications.end()) {
            const bool verified = found->second.kind == KORVELManagedAttachmentVerification::Kind::verified;
            parts.push_back(selectableLine(found->second.displayText(), Item::Style::caption2,
                                           verified ? Item::Tone::secondary : Item::Tone::warning,
                                           verified ? "checkmark.shield" : "exclamationmark.triangle"));
        }
        // Depends only on this attachment's own mark, so while one file is being checked the
        // others can still be attached.
        Item reuse = button(reusing ? "Checking\u2026" : "Attach Again to Next Message", "paperclip",
                            "This file is stored in the Session but is sent again only when selected manually or included by the "
                            "current context strategy",
                            "reuse-stored-attachment-" + id, !reusing, Item::Action::reuseStoredAttachment);
        // The action value is the same for every row; this id is what tells which file the button
        // means.
        reuse.attachmentID = attachment.id;
        parts.push_back(std::move(reuse));
        rows.push_back(Item::group(std::move(parts), 6, "stored-attachment-" + id));
        // Every row but the last is followed by a divider.
        if (attachment.id != attachments.back().id) rows.push_back(Item::divider());
    }
    rows.push_back(button("Verify Stored Files", "checkmark.shield", "Verify retained Session attachment bytes against their stored SHA-256 values",
                          "verify-stored-session-attachments", !anyVerifying, Item::Action::verifyStoredFiles));
    return rows;
}

// Attaches a stored file to the next request once its managed copy has been verified again. Every
// refusal comes before the busy mark is set, so those returns have nothing to undo. From the mark
// on, the coroutine's finish has to run on each way out, or the button would stay at "Checking…".
void SessionWorkspaceViewModel::reuseStoredAttachment(const KORVELAcceptedAttachment& attachment) {
    if (!prepareCompanionSelection()) return;
    if (state.reusingAttachmentIDs.contains(attachment.id)) return;
    const KORVELSession& session = currentSession();
    // A session with a provider target needs no installed model, so that test is skipped for it
    // and the refusal text further down comes from the provider's side.
    const bool isClient = session.providerTarget.has_value();
    if (!isClient && !model_.selectedInstalledModel(session.id)) {
        windowState_.attachmentNotice.set("Choose an installed model before adding a stored attachment to the next request.");
        return;
    }
    const StoredFormat format = storedFormat(attachment.format);
    // Asks what the session accepts now, which may differ from when the file was stored. An audio
    // file in a session that takes only text and images stops here, before any bytes are read.
    if (!attachmentInputModalities(session.id).contains(format.modality)) {
        windowState_.attachmentNotice.set(isClient ? providerAttachmentAdmissionMessage(session.id)
                                                   : "The selected profile does not support " + std::string(format.kindWord) +
                                                         " input in KORVEL.");
        return;
    }
    if (isMediaFormat(attachment.format)) {
        const std::optional<RuntimeMediaReference> reference = attachment.runtimeMediaReference();
        if (!reference || !reference->validate()) {
            windowState_.attachmentNotice.set(attachment.displayName + " has an invalid managed media reference and cannot be reused.");
            return;
        }
    }

    state.reusingAttachmentIDs.insert(attachment.id);
    if (windowState_.attachmentNotice()) windowState_.attachmentNotice.set(std::nullopt);
    // Stays null outside the companion presentation, and the coroutine uses that to skip every
    // companion step.
    CompanionDesktopState* companion = given_.presentation == Presentation::companion ? given_.companionState : nullptr;
    std::optional<UUID> token;
    if (companion != nullptr) token = companion->beginAttachmentPreparation(session_.id);
    stateChanged();

    // The lambda captures nothing and gets all it needs as parameters. Parameters are copied into
    // the coroutine's frame, whereas captures would live in this local lambda object, which is
    // destroyed when the function returns while the task may still be waiting.
    auto run = [](SessionWorkspaceViewModel* self, std::weak_ptr<bool> alive, KORVELAcceptedAttachment attachment, UUID sessionID,
                  CompanionDesktopState* companion, std::optional<UUID> token, AttachmentImportService* service) -> Task<void> {
        KORVELManagedAttachmentVerification result =
            co_await service->verifyManagedCopy(storedAttachmentReference(attachment), sessionID, std::nullopt);
        // Whatever ends the task, the companion's preparation ends; the mark goes while the view lives.
        auto finish = [&] {
            // This comes before the alive test because it concerns the companion, not the view
            // model, and must happen even when the view is gone.
            if (companion != nullptr) companion->endAttachmentPreparation(token);
            const std::shared_ptr<bool> living = alive.lock();
            if (!living || !*living) return;
            self->state.reusingAttachmentIDs.erase(attachment.id);
            self->stateChanged();
        };
        const std::shared_ptr<bool> living = alive.lock();
        // The companion may have moved to another session during the wait. The file is then not
        // added, though finish still clears the marks.
        if (!living || !*living || (companion != nullptr && !companion->ownsSession(sessionID))) {
            finish();
            co_return;
        }
        const bool verified = result.kind == KORVELManagedAttachmentVerification::Kind::verified;
        // The text is taken before the result is moved into the map on the next line; afterwards
        // the result can no longer be relied on.
        const std::string text = result.displayText();
        // Stored for a failed check too, so the attachment's row shows the same verdict as the
        // notice.
        self->state.attachmentVerifications.insert_or_assign(attachment.id, std::move(result));
        WorkspaceWindowState& window = self->windowState_;
        if (!verified) {
            window.attachmentNotice.set(attachment.displayName + " could not be added: " + text);
        } else {
            // The session is looked up again because the attachment may have been removed during
            // the check. A session that is gone altogether is treated the same way: nothing is
            // appended and the notice says so.
            const std::optional<KORVELSession> held = self->model_.session(sessionID);
            bool stillStored = false;
            if (held) {
                for (const KORVELAcceptedAttachment& stored : held->attachments) stillStored = stillStored || stored.id == attachment.id;
            }
            if (stillStored) {
                window.appendAttachments({attachment}, sessionID);
                window.attachmentNotice.set(attachment.displayName + " was verified and added to the next request.");
            } else {
                window.attachmentNotice.set(attachment.displayName + " is no longer stored in this Session.");
            }
        }
        finish();
    };
    detach(model_.mainExecutor(), run(this, alive_, attachment, session_.id, companion, token, &model_.attachmentImportService()));
}

// Shows the audit button and below it one of three things: the progress line while an audit runs,
// the last result, or nothing if none has been made. The running state is tested first and so wins
// over a result.
std::vector<InspectorItem> SessionWorkspaceViewModel::storageAuditItems() const {
    std::vector<Item> block;
    block.push_back(button("Check Attachment Storage", "externaldrive.badge.checkmark",
                           "Read and verify recorded attachment copies, and report unreferenced managed entries without changing any files",
                           "audit-session-attachment-storage",
                           !state.isAuditingAttachmentStorage && model_.attachmentImportService().isAvailable(), Item::Action::auditStorage));
    if (state.isAuditingAttachmentStorage) {
        block.push_back(Item::line("Auditing Session attachment storage\u2026", Item::Style::caption2, Item::Tone::secondary, "clock"));
    } else if (const auto& audit = state.attachmentStorageAudit) {
        // Having no issues is not enough; the counts must agree as well. With 4 of 4 verified the
        // healthy line appears, with 3 of 4 the warning does.
        if (audit->issues.empty() && audit->verifiedAttachmentCount == audit->recordedAttachmentCount) {
            block.push_back(Item::line("Storage audit healthy \u00B7 " + std::to_string(audit->verifiedAttachmentCount) + " of " +
                                           std::to_string(audit->recordedAttachmentCount) +
                                           " recorded files verified \u00B7 no unreferenced entries",
                                       Item::Style::caption2, Item::Tone::secondary, "checkmark.shield"));
        } else {
            const std::size_t count = audit->issues.size();
            // Only a count of 1 drops the plural: "1 issue", but "2 issues".
            block.push_back(Item::line("Storage audit found " + std::to_string(count) + " issue" + (count == 1 ? "" : "s") +
                                           ". Nothing was deleted or repaired.",
                                       Item::Style::caption2, Item::Tone::warning, "exclamationmark.triangle"));
            for (const KORVELAttachmentStorageIssue& issue : audit->issues) {
                Item name = selectableLine(issue.displayName, Item::Style::caption2, Item::Tone::primary);
                name.isBold = true;
                block.push_back(Item::group({std::move(name), selectableLine(issue.message, Item::Style::caption2, Item::Tone::secondary)}, 2,
                                            "storage-audit-issue-" + issue.id));
            }
        }
    }
    return {Item::group(std::move(block), 6, "session-attachment-storage-audit-" + currentSession().id.uuidString())};
}

void SessionWorkspaceViewModel::auditAttachmentStorage(const std::vector<KORVELAttachmentReference>& references) {
    state.isAuditingAttachmentStorage = true;
    // The old result is cleared at the start, so nothing outdated is left to show while the new
    // audit runs.
    state.attachmentStorageAudit.reset();
    stateChanged();
    auto run = [](SessionWorkspaceViewModel* self, std::weak_ptr<bool> alive, std::vector<KORVELAttachmentReference> references,
                  UUID sessionID, AttachmentImportService* service) -> Task<void> {
        KORVELAttachmentStorageAudit audit = co_await service->auditManagedSessionStorage(std::move(references), sessionID, std::nullopt);
        const std::shared_ptr<bool> living = alive.lock();
        // Nothing needs undoing here: the busy mark belongs to the view model and went with it.
        if (!living || !*living) co_return;
        // The audit's verdicts replace earlier ones for the same attachments, so their rows agree
        // with the audit. This has to come before the next line moves the audit away.
        for (const auto& [id, verification] : audit.verifications) self->state.attachmentVerifications.insert_or_assign(id, verification);
        self->state.attachmentStorageAudit = std::move(audit);
        self->state.isAuditingAttachmentStorage = false;
        self->stateChanged();
    };
    detach(model_.mainExecutor(), run(this, alive_, references, session_.id, &model_.attachmentImportService()));
}

}  // namespace korvel
