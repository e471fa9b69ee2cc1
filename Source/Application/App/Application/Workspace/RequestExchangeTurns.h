#pragma once

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELCore/Sessions/KORVELTurn.h"

namespace korvel {

// The two turns a request adds to its Session. Pure functions; any thread.
namespace RequestExchangeTurns {

// The user turn of a request: its prompt, request, model and snapshot, completed when it was
// captured.
KORVELTurn user(const KORVELRequestSnapshot& snapshot);

// The assistant turn answering `user`: a new ID, the same request, model, times and snapshot, and
// no text yet. The caller sets its state and completion.
KORVELTurn answer(const KORVELTurn& user);

// Appends the exchange and gives an automatic companion title the time of its user turn (judged
// against the Session before the exchange; a title the user wrote stays).
void append(KORVELSession& session, KORVELTurn user, KORVELTurn answer, Date updatedAt);

}  // namespace RequestExchangeTurns

}  // namespace korvel
