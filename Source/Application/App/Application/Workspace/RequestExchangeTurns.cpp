/*
 * Builds the two turns of one request and appends them to a Session as a pair. `answer` starts
 * from the turn that `user` made, so both share request, model and snapshot.
 */
#include "Application/Workspace/RequestExchangeTurns.h"

#include <utility>

#include "Application/Workspace/CompanionSessionTitle.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel::RequestExchangeTurns {

KORVELTurn user(const KORVELRequestSnapshot& snapshot) {
    KORVELTurn turn;
    turn.id = UUID::random();
    turn.requestID = snapshot.requestID;
    turn.role = KORVELTurnRole::user;
    turn.text = snapshot.directPrompt;
    turn.state = KORVELTurnState::completed;
    turn.modelID = snapshot.modelID;
    turn.modelRevision = snapshot.modelRevision;
    turn.createdAt = snapshot.capturedAt;
    turn.completedAt = snapshot.capturedAt;
    turn.requestSnapshot = snapshot;
    return turn;
}

KORVELTurn answer(const KORVELTurn& user) {
    // The copy also carries the `completed` state and the completion time, so a reply reads as
    // finished until the caller replaces them.
    KORVELTurn turn = user;
    turn.id = UUID::random();
    turn.role = KORVELTurnRole::assistant;
    turn.text.clear();
    return turn;
}

void append(KORVELSession& session, KORVELTurn user, KORVELTurn answer, Date updatedAt) {
    // Comes before the moves below because the new title reads `user.createdAt`, and the check
    // must not see the new turns.
    if (session.companionCharacter && CompanionSessionTitle::isAutomaticTitle(session, *session.companionCharacter)) {
        session.title = CompanionSessionTitle::make(user.createdAt, *session.companionCharacter, CompanionSessionTitle::currentTimeZone());
    }
    session.turns.push_back(std::move(user));
    session.turns.push_back(std::move(answer));
    session.updatedAt = updatedAt;
}

}  // namespace korvel::RequestExchangeTurns
