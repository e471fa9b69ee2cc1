/*
 * Builds the status line of a Session's model from its request phase, and the identifier of the
 * transcript's bottom row.
 */
#include "Views/Workspace/SessionModelStatusText.h"

#include "Views/Workspace/SessionMessageTexts.h"

namespace korvel {

std::string sessionModelStatusText(const CuratedModel& model, const SessionRequestPhase& phase) {
    using Case = SessionRequestPhase::Case;
    switch (phase.kind) {
        case Case::waiting: {
            std::string text = model.displayName + " waiting for Local memory";
            // Without a queue record the text stops after "memory", so no made-up position is
            // shown.
            if (phase.queueRecord) text += " \u00B7 position " + std::to_string(phase.queueRecord->position);
            return text;
        }
        case Case::releasingModel: return model.displayName + " releasing model\u2026";
        case Case::preparingModel: return model.displayName + " selected; preparing runtime";
        case Case::preflighting: return model.displayName + " calculating exact token budget";
        case Case::generating: return model.displayName + " generating";
        // Idle leaves the switch and shares the closing return, which gives the bare name.
        case Case::idle: break;
    }
    return model.displayName;
}

// Upper-casing goes through messageSourceID(), so this identifier and the message identifiers
// spell a UUID alike.
std::string transcriptBottomAnchorID(const UUID& sessionID) { return "session-transcript-bottom-" + messageSourceID(sessionID); }

}  // namespace korvel
