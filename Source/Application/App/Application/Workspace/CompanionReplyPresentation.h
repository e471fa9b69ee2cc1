#pragma once

#include <optional>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// Rules that decide what the companion presentation of a Session shows. Pure; any thread.
namespace CompanionReplyPresentation {

// Whether the Session's last user turn is another one than `since` (any, when `since` is none).
// False for a Session without a user turn.
bool hasNewUserTurn(const KORVELSession& session, const std::optional<UUID>& since);

// Whether a pending submission shows: there is one, and it is not the one being hidden.
bool showsPendingSubmission(const std::optional<UUID>& pending, const std::optional<UUID>& hiding);

// The Session's latest assistant turn, unless it is the one being hidden; never an earlier one.
// Points into `session`.
const KORVELTurn* visibleAssistant(const KORVELSession& session, const std::optional<UUID>& hiding);

}  // namespace CompanionReplyPresentation

}  // namespace korvel
