/*
 * Finds a link's host by parsing its URL anew on each call; a URL that does not parse gives the
 * empty text.
 */
#include "KORVELAnnouncements/AnnouncementLink.h"

#include "KORVELAnnouncements/AnnouncementURL.h"

namespace korvel {

std::string AnnouncementLink::destinationHost() const {
    const auto parsed = AnnouncementURL::parse(url);
    return parsed ? parsed->host : std::string();
}

}  // namespace korvel
