#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel::test {

// A voice call's Session with these turns and Client target (none: a Local model).
inline KORVELSession callSessionSample(const UUID& id, std::vector<KORVELTurn> turns,
                                       std::optional<KORVELProviderTarget> target = std::nullopt) {
    KORVELSession session;
    session.id = id;
    session.title = "Voice Chat";
    session.turns = std::move(turns);
    session.providerTarget = std::move(target);
    return session;
}

// An assistant turn answering `requestID`.
inline KORVELTurn replyTurn(const UUID& requestID, std::string text, KORVELTurnState state = KORVELTurnState::completed) {
    KORVELTurn turn;
    turn.id = UUID::random();
    turn.requestID = requestID;
    turn.role = KORVELTurnRole::assistant;
    turn.text = std::move(text);
    turn.state = state;
    return turn;
}

}  // namespace korvel::test
