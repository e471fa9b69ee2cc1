/*
 * Opens a call on the recording companion, either on a Session prepared by the test or on one the
 * workspace model creates; it stands apart from the header because it needs the full
 * `WorkspaceModel`.
 */
#include "Support/CompanionDoubles.h"

#include "Application/Workspace/WorkspaceModel.h"

namespace korvel::test {

std::optional<UUID> RecordingCompanion::beginCall(WorkspaceModel& model) {
    calls.push_back("beginCall");
    if (mode != InteractionMode::call || isCallOpen()) return std::nullopt;
    if (createsCalls) {
        CompanionPreferences& settings = preferences();
        const KORVELCompanionCharacter character = settings.character();
        const std::optional<CompanionModelChoice> choice = settings.modelChoice(character);
        const std::optional<UUID> created = model.createCompanionCall(character, choice);
        if (!created) return std::nullopt;
        // Overwrites the test's prepared Session and context, so the shared steps below serve both
        // ways.
        nextCallSession = created;
        openCallContext = CompanionVoiceConversation::Context{*created, character, choice, model.session(*created)->providerTarget,
                                                              settings.voiceLocaleIdentifier(character)};
    }
    if (!nextCallSession) return std::nullopt;
    callSession = nextCallSession;
    callStart = Date{0};
    // An end left by an earlier call would keep `isCallOpen()` false.
    callEnd.reset();
    preparedCallAttachments.clear();
    preparedCallAttachmentNames.clear();
    callPDFMode = KORVELPDFProcessingMode::automatic;
    return callSession;
}

}  // namespace korvel::test
