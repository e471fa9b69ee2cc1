#pragma once

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// The rules for the automatic titles of companion conversations, and the activity time they and
// the sidebar go by. Pure functions; any thread.
namespace CompanionSessionTitle {

// The `createdAt` of the Session's last user turn, or the Session's own `createdAt` when it has
// none. Assistant turns and the stored `updatedAt` never count.
Date lastAcceptedActivity(const KORVELSession& session);

}  // namespace CompanionSessionTitle

}  // namespace korvel
