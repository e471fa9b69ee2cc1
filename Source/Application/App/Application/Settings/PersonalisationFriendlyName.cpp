/*
 * Passes the friendly name between the Settings field and the preferences object as it is; any
 * reshaping of the text is left to that object.
 */
#include "Application/Settings/PersonalisationFriendlyName.h"

#include "Companion/KORVELPersonalisationPreferences.h"

namespace korvel::PersonalisationFriendlyName {

std::string shown(const KORVELPersonalisationPreferences& preferences) { return preferences.friendlyName(); }

void store(KORVELPersonalisationPreferences& preferences, std::string_view text) {
    preferences.setFriendlyName(text);
}

}  // namespace korvel::PersonalisationFriendlyName
