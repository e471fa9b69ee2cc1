/*
 * Turns an error's case into the one sentence a user reads; the text depends on kind_ alone, so
 * errors that compare equal also read the same.
 */
#include "KORVELAnnouncements/AnnouncementClientError.h"

namespace korvel {

std::string AnnouncementClientError::description() const {
    // There is no default label, so a compiler with switch warnings on can point out a newly added
    // Kind that has no sentence here.
    switch (kind_) {
        case Kind::invalidResponse:
            return "The announcement service returned an invalid response.";
        case Kind::oversized:
            return "The announcement response exceeds its allowed size.";
        case Kind::invalidCache:
            return "Saved announcement data could not be verified. Please contact support; existing files were preserved.";
        case Kind::rollback:
            return "An older announcement feed was rejected. Previously verified news remains available.";
        case Kind::equivocation:
            return "The announcement revision changed unexpectedly. Previously verified news remains available.";
        case Kind::persistence:
            return "Announcement preferences could not be saved. Please check available storage and permissions.";
        case Kind::cancelled:
            return "The announcement operation was cancelled.";
        case Kind::networkDisabled:
            return "Announcement downloads are unavailable until the first-run agreement is complete.";
    }
    // Reached only if kind_ holds a value outside the enumeration, since each case above returns.
    return {};
}

}  // namespace korvel
