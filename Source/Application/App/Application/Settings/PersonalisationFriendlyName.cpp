#include "Application/Settings/PersonalisationFriendlyName.h"

#include "Companion/KORVELPersonalisationPreferences.h"
#include "KORVELCore/Sessions/KORVELUserFriendlyName.h"

namespace korvel::PersonalisationFriendlyName {

std::string shown(const KORVELPersonalisationPreferences& preferences) {
    const std::optional<std::string> stored = preferences.storedName();
    return stored ? KORVELUserFriendlyName::draft(*stored) : std::string();
}

void store(KORVELPersonalisationPreferences& preferences, std::string_view text) {
    preferences.setStoredName(KORVELUserFriendlyName::draft(text));
}

}  // namespace korvel::PersonalisationFriendlyName
