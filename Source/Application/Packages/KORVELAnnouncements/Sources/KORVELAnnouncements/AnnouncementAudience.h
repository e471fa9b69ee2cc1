#pragma once

#include <string>

#include "KORVELAnnouncements/AppVersion.h"

namespace korvel {

// Whom announcements are matched against: this build's version, its edition and its channel.
// Equal when the versions compare equal (1.2 and 1.2.0) and the two texts are identical.
struct AnnouncementAudience {
    AppVersion appVersion = AppVersion::zero();
    std::string edition;
    std::string channel;

    friend bool operator==(const AnnouncementAudience&, const AnnouncementAudience&) = default;
};

}  // namespace korvel
