#pragma once

#include <string>

#include "Application/Workspace/WorkspaceRequestRecords.h"
#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel {

// The one-line status of a Session's Local model while a request uses it: the model's display
// name and what is happening ("Foo waiting for Local memory · position 3", "Foo generating").
// The composer's guidance row shows it outside the idle phase, where it is the name alone. Pure.
std::string sessionModelStatusText(const CuratedModel& model, const SessionRequestPhase& phase);

// The identity of the transcript's bottom row: "session-transcript-bottom-" and the Session's
// identifier in upper case.
std::string transcriptBottomAnchorID(const UUID& sessionID);

}  // namespace korvel
