#pragma once

#include <string>
#include <utility>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELTurn.h"

namespace korvel::test {

// A turn of `role` in `state` with a fresh identifier and `text`.
inline KORVELTurn turn(KORVELTurnRole role, KORVELTurnState state, std::string text = "Some words") {
    KORVELTurn t;
    t.id = UUID::random();
    t.role = role;
    t.state = state;
    t.text = std::move(text);
    return t;
}

}  // namespace korvel::test
