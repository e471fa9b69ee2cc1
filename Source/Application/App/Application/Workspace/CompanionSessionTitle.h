#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// The rules for the automatic titles of companion conversations, and the activity time they and
// the sidebar go by. Pure functions; any thread.
namespace CompanionSessionTitle {

// The `createdAt` of the Session's last user turn, or the Session's own `createdAt` when it has
// none. Assistant turns and the stored `updatedAt` never count.
Date lastAcceptedActivity(const KORVELSession& session);

// The system's current time zone identifier ("Europe/Berlin", "UTC", …).
std::string currentTimeZone();

// The character's display name, " · " and `activeAt` as "yyyy-MM-dd HH:mm:ss" (POSIX locale,
// Gregorian calendar) in the given time zone.
std::string make(Date activeAt, KORVELCompanionCharacter character, const std::string& timeZoneID);

// The display names that count as automatic for a character.
std::vector<std::string> automaticNames(KORVELCompanionCharacter character);

// The title of an older version: the name, " · " and a date "yyyy-MM-dd HH:mm:ss ZZZZZ" in the
// same whole second as the Session's first user turn or the Session's creation.
bool isLegacyAutomaticTitle(std::string_view title, const KORVELSession& session, std::string_view displayName);

// The name, " · " and 19 characters that read, as UTC, "yyyy-MM-dd HH:mm:ss" some whole number
// of quarter hours from `activeAt` between -12 h and +14 h: the time shown in some time zone.
bool isAutomaticLocalTitle(std::string_view title, Date activeAt, std::string_view displayName);

// Whether the Session's title is one the application wrote for this character and should follow
// the Session's activity: for some automatic name, a local title of the last accepted activity
// or a legacy title. A title the user wrote, and every Voice Chat title, is not.
bool isAutomaticTitle(const KORVELSession& session, KORVELCompanionCharacter character);

}  // namespace CompanionSessionTitle

}  // namespace korvel
