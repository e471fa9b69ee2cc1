/*
 * Builds the technical text of a refused feed from the case and its payload: oversized quotes the
 * limit and the actual size, invalid passes its stored message through.
 */
#include "KORVELAnnouncements/AnnouncementDecodingError.h"

#include "KORVELAnnouncements/AnnouncementLimits.h"

namespace korvel {

std::string AnnouncementDecodingError::description() const {
    switch (kind_) {
        case Kind::oversized:
            return "feed exceeds " + std::to_string(AnnouncementLimits::maximumFeedBytes) + " bytes (" + std::to_string(bytes_) + ")";
        case Kind::invalid:
            return message_;
        case Kind::notAnObject:
            return "top-level JSON value must be an object";
    }
    return message_;
}

}  // namespace korvel
