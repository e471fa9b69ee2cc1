#pragma once

#include <string>
#include <string_view>

namespace korvel {

class KORVELPersonalisationPreferences;

// The friendly name as the Settings field edits it.
namespace PersonalisationFriendlyName {

// The draft form of the stored text; "" when none is stored.
std::string shown(const KORVELPersonalisationPreferences& preferences);
// Stores the draft form of `text`: tabs and line breaks become spaces, control and format
// characters go, at most 80 characters and 320 bytes.
void store(KORVELPersonalisationPreferences& preferences, std::string_view text);

}  // namespace PersonalisationFriendlyName

}  // namespace korvel
