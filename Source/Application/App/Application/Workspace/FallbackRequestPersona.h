#pragma once

#include <optional>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Sessions/KORVELPersonaSnapshot.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"

namespace korvel {

// The persona a fallback request carries: the failed request's persona profile rebuilt for the
// fallback model with the request's friendly name. A Mireo persona becomes Nyla; a request
// without persona, or with a profile this build does not know, gets none.
std::optional<KORVELPersonaSnapshot> fallbackRequestPersona(const KORVELRequestSnapshot& failed, const CuratedModel& fallbackModel);

}  // namespace korvel
