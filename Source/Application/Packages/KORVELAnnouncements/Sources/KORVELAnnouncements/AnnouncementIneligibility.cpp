/*
 * Words the reason an item cannot be offered as a short phrase; only the version reason uses the
 * stored text, so `required` "2.1" gives "requires app version 2.1".
 */
#include "KORVELAnnouncements/AnnouncementIneligibility.h"

namespace korvel {

std::string AnnouncementIneligibility::description() const {
    switch (kind) {
        case Kind::appTooOld:
            return "requires app version " + required;
        case Kind::notYetPublished:
            return "not yet published";
        case Kind::expired:
            return "expired";
        case Kind::editionMismatch:
            return "not for this edition";
        case Kind::channelMismatch:
            return "not for this channel";
    }
    // Reached only by a value outside the enumeration.
    return {};
}

}  // namespace korvel
