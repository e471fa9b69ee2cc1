#include "Application/Workspace/CompanionSessionTitle.h"

namespace korvel::CompanionSessionTitle {

Date lastAcceptedActivity(const KORVELSession& session) {
    for (auto turn = session.turns.rbegin(); turn != session.turns.rend(); ++turn) {
        if (turn->role == KORVELTurnRole::user) return turn->createdAt;
    }
    return session.createdAt;
}

}  // namespace korvel::CompanionSessionTitle
