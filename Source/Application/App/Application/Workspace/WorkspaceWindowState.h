#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Context/KORVELContextStrategy.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// What one place that shows Sessions keeps for itself: the primary workspace window, each
// detached Session window and the companion desktop each own one. It holds which Session the
// place shows, the sidebar's search text, and per Session the composer's unsent work (draft,
// pending attachments, excluded automatic attachments, context strategy, PDF mode, output-token
// limit) and the inspector's turn. Nothing of it is stored on disk; two places showing one Session
// keep separate drafts and settings for it.
//
// Threading: bound to one main executor; every member asserts it.
//
// Observation: the state has its own registrar. Every property below is an `Observed` member named
// as views know it. Assigning an equal value is silent; a different one is heard before and after.
// The per-Session maps change only through the operations, each heard exactly once per call even
// when it leaves its map as it was. A Session without an entry reads the map's default.
class WorkspaceWindowState final {
public:
    // A one-shot request to put keyboard focus into a Session's composer. The requester makes a
    // fresh token for every request, so a stale consume cannot clear a newer request.
    struct ComposerFocusRequest {
        UUID sessionID;
        UUID token;

        friend bool operator==(const ComposerFocusRequest&, const ComposerFocusRequest&) = default;
    };

    // Called after `selectedSessionID` really changed, with the new value; never for an equal write.
    using SelectionDidChange = std::function<void(const std::optional<UUID>& selectedSessionID)>;

    // Calls nothing and notifies nobody.
    WorkspaceWindowState(Executor& mainExecutor, UUID windowID, std::optional<UUID> selectedSessionID, bool isInspectorVisible,
                         SelectionDidChange selectionDidChange = {});
    WorkspaceWindowState(const WorkspaceWindowState&) = delete;
    WorkspaceWindowState& operator=(const WorkspaceWindowState&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }
    // Fixed for the state's life.
    const UUID& windowID() const { return windowID_; }

private:
    // Declared first: every property below names it.
    ObservationRegistrar registrar_;
    UUID windowID_;

public:
    // ---- Assigned by the views and the application shell ----
    // None shows the window's empty state.
    Observed<std::optional<UUID>> selectedSessionID;
    Observed<std::string> sessionSearchText{registrar_, "sessionSearchText"};
    // True while the shell still restores the windows of the previous run.
    Observed<bool> isStartupRestorationPending{registrar_, "isStartupRestorationPending", false};
    // The composer's one-line message about attachments.
    Observed<std::optional<std::string>> attachmentNotice{registrar_, "attachmentNotice"};
    // True asks the window's composer to present the file importer.
    Observed<bool> showsAttachmentImporter{registrar_, "showsAttachmentImporter", false};
    Observed<std::optional<ComposerFocusRequest>> composerFocusRequest{registrar_, "composerFocusRequest"};
    Observed<bool> isInspectorVisible;

    // ---- Per Session, read by the views ----
    const std::map<UUID, std::string>& draftsBySession() const { return draftsBySession_(); }
    const std::map<UUID, KORVELContextStrategy>& contextStrategiesBySession() const { return contextStrategiesBySession_(); }
    const std::map<UUID, std::int64_t>& maxOutputTokensBySession() const { return maxOutputTokensBySession_(); }
    const std::map<UUID, std::vector<KORVELAcceptedAttachment>>& pendingAttachmentsBySession() const {
        return pendingAttachmentsBySession_();
    }
    const std::map<UUID, KORVELPDFProcessingMode>& pdfProcessingModesBySession() const { return pdfProcessingModesBySession_(); }
    const std::map<UUID, std::set<UUID>>& excludedAutomaticAttachmentIDsBySession() const {
        return excludedAutomaticAttachmentIDsBySession_();
    }
    const std::map<UUID, UUID>& inspectorTurnIDsBySession() const { return inspectorTurnIDsBySession_(); }

    // The entries, or each map's default for a Session without one.
    std::string draft(const UUID& sessionID) const;  // ""
    KORVELContextStrategy contextStrategy(const UUID& sessionID) const;  // summaryPlusRecent
    KORVELPDFProcessingMode pdfProcessingMode(const UUID& sessionID) const;  // automatic
    std::optional<std::int64_t> maxOutputTokens(const UUID& sessionID) const;  // no override
    std::vector<KORVELAcceptedAttachment> pendingAttachments(const UUID& sessionID) const;  // empty
    std::set<UUID> excludedAutomaticAttachmentIDs(const UUID& sessionID) const;  // empty
    std::optional<UUID> inspectorTurnID(const UUID& sessionID) const;  // no turn

    // ---- Operations ----
    // The composer's draft binding: stores the text, the empty text as an entry too.
    void setDraft(std::string text, const UUID& sessionID);
    void setContextStrategy(KORVELContextStrategy strategy, const UUID& sessionID);
    void setPDFProcessingMode(KORVELPDFProcessingMode mode, const UUID& sessionID);
    // Appends, in order, the attachments whose id is not yet pending (the first of repeated ids
    // wins). Creates the Session's list even when nothing is appended. Leaves the notice alone.
    void appendAttachments(const std::vector<KORVELAcceptedAttachment>& attachments, const UUID& sessionID);
    // Removes every pending attachment with that id; an emptied list stays as an empty entry.
    void removeAttachment(const UUID& attachmentID, const UUID& sessionID);
    // Forgets the Session's pending attachments and exclusions and clears the notice.
    void clearAttachments(const UUID& sessionID);
    // True adds the attachment to the Session's exclusions, creating the set; false removes it
    // from an existing set and creates none. An emptied set stays as an empty entry.
    void setAutomaticAttachmentExcluded(bool excluded, const UUID& attachmentID, const UUID& sessionID);
    // A turn selects it; none removes the Session's entry.
    void selectInspectorTurn(const std::optional<UUID>& turnID, const UUID& sessionID);

    // The pending request's token when it is for this Session.
    std::optional<UUID> composerFocusToken(const UUID& sessionID) const;
    // Clears the pending request only when it names this Session and carries this token.
    void consumeComposerFocusRequest(const UUID& token, const UUID& sessionID);

private:
    Observed<std::map<UUID, std::string>> draftsBySession_{registrar_, "draftsBySession"};
    Observed<std::map<UUID, KORVELContextStrategy>> contextStrategiesBySession_{registrar_, "contextStrategiesBySession"};
    Observed<std::map<UUID, std::int64_t>> maxOutputTokensBySession_{registrar_, "maxOutputTokensBySession"};
    Observed<std::map<UUID, std::vector<KORVELAcceptedAttachment>>> pendingAttachmentsBySession_{registrar_,
                                                                                                 "pendingAttachmentsBySession"};
    Observed<std::map<UUID, KORVELPDFProcessingMode>> pdfProcessingModesBySession_{registrar_, "pdfProcessingModesBySession"};
    Observed<std::map<UUID, std::set<UUID>>> excludedAutomaticAttachmentIDsBySession_{registrar_,
                                                                                     "excludedAutomaticAttachmentIDsBySession"};
    Observed<std::map<UUID, UUID>> inspectorTurnIDsBySession_{registrar_, "inspectorTurnIDsBySession"};

    SelectionDidChange selectionDidChange_;
    // The selection the callback last reported (the constructed one at first).
    std::optional<UUID> reportedSelection_;
};

}  // namespace korvel
