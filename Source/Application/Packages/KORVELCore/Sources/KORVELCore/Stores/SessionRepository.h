#pragma once

#include <vector>

#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The session store as the application sees it: list, save and delete Sessions.
//
// The operations are synchronous and block while they do their input and output; callers that
// must not block (the interface thread) run them on a worker or a strand. Each may throw the
// error of the step that failed (korvel::Error subclasses). Implementations are thread-safe and
// run one call at a time.
class SessionRepository {
public:
    virtual ~SessionRepository() = default;

    // Every stored Session, in the implementation's order.
    virtual std::vector<KORVELSession> sessions() = 0;
    // Inserts `session`, or replaces the stored Session with the same id.
    virtual void save(const KORVELSession& session) = 0;
    // Removes the Session with this id (`delete` is a keyword, hence the longer name).
    virtual void deleteSession(const UUID& id) = 0;
};

}  // namespace korvel
