/*
 * Holds one window's selection and its per-Session composer and inspector settings, and tells
 * observers and one callback about changes. Getters read a map through a shared lookup and fall
 * back to a default without adding an entry. Setters change a map inside modify, which is what
 * notifies the views. The selection takes another path: a hook after each write compares it with
 * the last reported value before calling out.
 */
#include "Application/Workspace/WorkspaceWindowState.h"

#include <algorithm>
#include <utility>

namespace korvel {

namespace {

// Returns a copy, so the result stays valid when the map changes later. It also keeps a missing
// entry apart from a stored empty value, which lets each getter choose its own default.
template <class Map>
std::optional<typename Map::mapped_type> entry(const Map& map, const UUID& sessionID) {
    const auto found = map.find(sessionID);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// The hook below captures this, which is sound because the state cannot be copied or moved.
// reportedSelection_ starts as the initial selection, so writing that same value first reports
// nothing.
WorkspaceWindowState::WorkspaceWindowState(Executor& mainExecutor, UUID windowID, std::optional<UUID> initialSelection,
                                           bool inspectorVisible, SelectionDidChange selectionDidChange)
    : registrar_(mainExecutor),
      windowID_(windowID),
      selectedSessionID(registrar_, "selectedSessionID", initialSelection),
      isInspectorVisible(registrar_, "isInspectorVisible", inspectorVisible),
      selectionDidChange_(std::move(selectionDidChange)),
      reportedSelection_(initialSelection) {
    // Runs after every write of the selection, once the new value is stored and heard; only a
    // value that differs from the last one reported reaches the callback.
    selectedSessionID.setAfterWrite([this] {
        const std::optional<UUID>& current = selectedSessionID();
        if (current == reportedSelection_) return;
        // Recorded before the callback runs, because the callback may write the selection again.
        // If A changes to B and the callback sets A back, A is compared with B and reported; with
        // A still recorded, that change would be missed.
        reportedSelection_ = current;
        if (selectionDidChange_) selectionDidChange_(current);
    });
}

std::string WorkspaceWindowState::draft(const UUID& sessionID) const {
    // A Session with no entry and one with a stored empty draft read the same here; only the map
    // tells them apart.
    return entry(draftsBySession_(), sessionID).value_or(std::string());
}

KORVELContextStrategy WorkspaceWindowState::contextStrategy(const UUID& sessionID) const {
    return entry(contextStrategiesBySession_(), sessionID).value_or(KORVELContextStrategy::summaryPlusRecent);
}

KORVELPDFProcessingMode WorkspaceWindowState::pdfProcessingMode(const UUID& sessionID) const {
    return entry(pdfProcessingModesBySession_(), sessionID).value_or(KORVELPDFProcessingMode::automatic);
}

std::optional<std::int64_t> WorkspaceWindowState::maxOutputTokens(const UUID& sessionID) const {
    return entry(maxOutputTokensBySession_(), sessionID);
}

std::vector<KORVELAcceptedAttachment> WorkspaceWindowState::pendingAttachments(const UUID& sessionID) const {
    return entry(pendingAttachmentsBySession_(), sessionID).value_or(std::vector<KORVELAcceptedAttachment>{});
}

std::set<UUID> WorkspaceWindowState::excludedAutomaticAttachmentIDs(const UUID& sessionID) const {
    return entry(excludedAutomaticAttachmentIDsBySession_(), sessionID).value_or(std::set<UUID>{});
}

std::optional<UUID> WorkspaceWindowState::inspectorTurnID(const UUID& sessionID) const {
    return entry(inspectorTurnIDsBySession_(), sessionID);
}

void WorkspaceWindowState::setDraft(std::string text, const UUID& sessionID) {
    draftsBySession_.modify([&](auto& drafts) { drafts.insert_or_assign(sessionID, std::move(text)); });
}

void WorkspaceWindowState::setContextStrategy(KORVELContextStrategy strategy, const UUID& sessionID) {
    contextStrategiesBySession_.modify([&](auto& strategies) { strategies.insert_or_assign(sessionID, strategy); });
}

void WorkspaceWindowState::setPDFProcessingMode(KORVELPDFProcessingMode mode, const UUID& sessionID) {
    pdfProcessingModesBySession_.modify([&](auto& modes) { modes.insert_or_assign(sessionID, mode); });
}

void WorkspaceWindowState::appendAttachments(const std::vector<KORVELAcceptedAttachment>& attachments, const UUID& sessionID) {
    pendingAttachmentsBySession_.modify([&](auto& pending) {
        // Indexing creates the list if the Session has none.
        auto& list = pending[sessionID];
        std::set<UUID> seen;
        for (const auto& attachment : list) seen.insert(attachment.id);
        for (const auto& attachment : attachments) {
            // insert reports whether the id was new, which covers both the pending list and
            // repeats within the input: pending 1, 2 with incoming 2, 3, 3 gives 1, 2, 3.
            if (seen.insert(attachment.id).second) list.push_back(attachment);
        }
    });
}

void WorkspaceWindowState::removeAttachment(const UUID& attachmentID, const UUID& sessionID) {
    pendingAttachmentsBySession_.modify([&](auto& pending) {
        const auto found = pending.find(sessionID);
        // Looked up with find so that removing from an unknown Session adds no empty list. The
        // return leaves only the lambda; modify still notifies.
        if (found == pending.end()) return;
        std::erase_if(found->second, [&](const KORVELAcceptedAttachment& attachment) { return attachment.id == attachmentID; });
    });
}

void WorkspaceWindowState::clearAttachments(const UUID& sessionID) {
    // The two maps and the notice change one after another, so an observer that hears the first
    // change can still see the old exclusions.
    pendingAttachmentsBySession_.modify([&](auto& pending) { pending.erase(sessionID); });
    excludedAutomaticAttachmentIDsBySession_.modify([&](auto& excluded) { excluded.erase(sessionID); });
    attachmentNotice.set(std::nullopt);
}

void WorkspaceWindowState::setAutomaticAttachmentExcluded(bool excluded, const UUID& attachmentID, const UUID& sessionID) {
    excludedAutomaticAttachmentIDsBySession_.modify([&](auto& sets) {
        if (excluded) {
            sets[sessionID].insert(attachmentID);
            return;
        }
        const auto found = sets.find(sessionID);
        if (found != sets.end()) found->second.erase(attachmentID);
    });
}

void WorkspaceWindowState::selectInspectorTurn(const std::optional<UUID>& turnID, const UUID& sessionID) {
    inspectorTurnIDsBySession_.modify([&](auto& turns) {
        if (turnID) {
            turns.insert_or_assign(sessionID, *turnID);
        } else {
            // The map holds plain UUIDs, so having no turn can be expressed only by having no
            // entry.
            turns.erase(sessionID);
        }
    });
}

std::optional<UUID> WorkspaceWindowState::composerFocusToken(const UUID& sessionID) const {
    // There is one request slot for the whole window, so a later request for another Session
    // replaces this one and the token here reads as none.
    const auto& request = composerFocusRequest();
    if (!request || request->sessionID != sessionID) return std::nullopt;
    return request->token;
}

void WorkspaceWindowState::consumeComposerFocusRequest(const UUID& token, const UUID& sessionID) {
    // Both fields must match, and an empty slot equals no request. If token 1 was replaced by
    // token 2, a late consume of token 1 leaves 2 pending.
    if (composerFocusRequest() == ComposerFocusRequest{sessionID, token}) composerFocusRequest.set(std::nullopt);
}

}  // namespace korvel
