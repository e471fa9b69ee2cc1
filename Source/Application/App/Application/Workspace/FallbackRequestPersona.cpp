/*
 * Picks a persona factory by the failed request's profile ID and calls it with the fallback model,
 * so only the profile and the friendly name carry over.
 */
#include "Application/Workspace/FallbackRequestPersona.h"

namespace korvel {

std::optional<KORVELPersonaSnapshot> fallbackRequestPersona(const KORVELRequestSnapshot& failed, const CuratedModel& fallbackModel) {
    if (!failed.persona) return std::nullopt;
    using P = KORVELPersonaSnapshot;
    // Dereferences the persona, so the check for an absent one must come first.
    const std::string& profile = failed.persona->profileID;
    const std::optional<std::string>& name = failed.userFriendlyName;
    if (profile == P::tarinProfileID) return P::tarin(fallbackModel, name);
    if (profile == P::korvelProfileID) return P::korvel(fallbackModel, name);
    if (profile == P::mireoProfileID || profile == P::nylaProfileID) return P::nyla(fallbackModel, name);
    if (profile == P::sessionPersonalisationProfileID) return P::personalisedSession(fallbackModel, name);
    return std::nullopt;
}

}  // namespace korvel
