#pragma once

#include "Application/Workspace/SidebarOccurrenceID.h"
#include "Application/Workspace/SidebarSession.h"

namespace korvel {

// One listing of a Session's row in the sidebar, identified by where it is listed.
struct SidebarSessionOccurrence {
    SidebarSession session;
    SidebarOccurrenceID id;

    friend bool operator==(const SidebarSessionOccurrence&, const SidebarSessionOccurrence&) = default;
};

}  // namespace korvel
