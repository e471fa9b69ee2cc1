#pragma once

#include <optional>

#include "KORVELAnnouncements/AnnouncementManifest.h"
#include "KORVELAnnouncements/AnnouncementPersistentState.h"

namespace korvel {

// What a load of the state file gives: the state and, exactly when it holds a feed, that feed
// decoded and verified again.
struct AnnouncementLoadedState {
    AnnouncementPersistentState state;
    std::optional<AnnouncementManifest> manifest;

    friend bool operator==(const AnnouncementLoadedState&, const AnnouncementLoadedState&) = default;
};

}  // namespace korvel
