/*
 * Decides whether a snapshot's persona still agrees with its Session and the local model
 * catalogue. The check rebuilds the expected persona: it finds the catalogue entry for the
 * snapshot's model, derives the persona that the Session's companion should have and compares the
 * two whole. It reads workspace state on the main thread and changes none of it.
 */
#include "Application/Workspace/WorkspaceModel.h"

#include "KORVELCore/Sessions/KORVELPersonaSnapshot.h"

namespace korvel {

bool WorkspaceModel::personaSnapshotIsValid(const KORVELRequestSnapshot& snapshot, const UUID& sessionID) const {
    assertOnMain();
    // A friendly name needs a persona to carry it, so a snapshot with a name but no persona is
    // refused.
    if (!snapshot.persona) return !snapshot.userFriendlyName.has_value();
    const KORVELPersonaSnapshot& persona = *snapshot.persona;
    // Client requests check their companion on their own road.
    if (snapshot.provider) return false;
    const KORVELSession* session = findSession(sessionID);
    if (session == nullptr) return false;
    if (!persona.isValid(snapshot.modelID, snapshot.modelRevision)) return false;
    if (persona.userFriendlyName != snapshot.userFriendlyName) return false;

    const auto& catalogue = localModels_->catalogue();
    if (!catalogue) return false;
    const CuratedModel* model = nullptr;
    for (const CuratedModel& candidate : catalogue->models) {
        // An entry without a revision never matches, so an ID alone is not enough.
        if (candidate.id == snapshot.modelID && candidate.revision && *candidate.revision == snapshot.modelRevision) {
            model = &candidate;
            break;
        }
    }
    if (model == nullptr) return false;

    const std::optional<std::string>& name = persona.userFriendlyName;
    auto matches = [&](const std::optional<KORVELPersonaSnapshot>& expected) { return expected && *expected == persona; };
    if (!session->companionCharacter) return matches(KORVELPersonaSnapshot::personalisedSession(*model, name));
    switch (*session->companionCharacter) {
    case KORVELCompanionCharacter::korvel:
        return matches(KORVELPersonaSnapshot::korvel(*model, name));
    case KORVELCompanionCharacter::tarin:
        return matches(KORVELPersonaSnapshot::tarin(*model, name));
    case KORVELCompanionCharacter::oska:
        // Oska speaks with either of its two voices.
        return matches(KORVELPersonaSnapshot::nyla(*model, name)) || matches(KORVELPersonaSnapshot::mireo(*model, name));
    }
    // A character outside the cases above has no expected persona and is refused.
    return false;
}

}  // namespace korvel
