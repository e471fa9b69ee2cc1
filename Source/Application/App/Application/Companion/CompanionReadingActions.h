#pragma once

#include <optional>

#include "Application/Companion/CompanionPresentation.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

class CompanionPreferences;
class ReaderService;

// Reading the companion's answers aloud from its options.
namespace CompanionReadingActions {

// Reads, or stops reading, the newest assistant answer of `session` when it is still the one
// `displayed` showed and the current presentation may read it: the turn's upper-case UUID text is
// the Reader source, a streaming turn is followed as it grows, and the current character's voice
// profile chooses the voice. False, doing nothing, when anything no longer matches or the answer
// is empty.
bool readLatest(const CompanionPresentation& displayed, const CompanionPresentation& current, const std::optional<KORVELSession>& session,
                ReaderService& reader, const CompanionPreferences& preferences);

}  // namespace CompanionReadingActions

}  // namespace korvel
