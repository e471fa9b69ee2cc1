/*
 * Hands the newest assistant answer to the Reader once the displayed presentation, the current one
 * and the Session itself agree on which answer that is. The checks change nothing, so a refusal
 * has no effect.
 */
#include "Application/Companion/CompanionReadingActions.h"

#include <algorithm>

#include "Companion/CompanionPreferences.h"
#include "Reader/ReaderService.h"

namespace korvel {

bool CompanionReadingActions::readLatest(const CompanionPresentation& displayed, const CompanionPresentation& current,
                                         const std::optional<KORVELSession>& session, ReaderService& reader,
                                         const CompanionPreferences& preferences) {
    if (!displayed.permitsReadLatest(current)) return false;
    const std::optional<UUID> sessionID = session ? std::optional<UUID>(session->id) : std::nullopt;
    if (sessionID != displayed.sessionID) return false;
    if (!displayed.latestAssistantID || !current.canRead) return false;
    if (!session || session->turns.empty()) return false;
    // The presentations carry only the answer's identity, so the turn is looked up again for its
    // text. A newer answer has another id and is refused.
    const auto latest = std::find_if(session->turns.rbegin(), session->turns.rend(),
                                     [](const KORVELTurn& turn) { return turn.role == KORVELTurnRole::assistant; });
    if (latest == session->turns.rend() || latest->id != *displayed.latestAssistantID) return false;
    const std::string text = latest->finalAnswerText();
    if (text.empty()) return false;
    // CompanionPresentation::make matches the Reader's source against this same uuidString form;
    // another form would keep the reading out of the status.
    reader.toggleMessage(latest->id.uuidString(), text, latest->state == KORVELTurnState::streaming,
                         reader.playbackSettings(preferences.voiceProfileID(preferences.character())));
    return true;
}

}  // namespace korvel
