/*
 * Turns a media error into one line of text, with the kind deciding what the shared number and
 * text fields mean.
 */
#include "KORVELAnnouncements/AnnouncementMediaError.h"

namespace korvel {

std::string AnnouncementMediaError::description() const {
    switch (kind_) {
        case Kind::unexpectedStatus:
            // The status travels in the declared number, so unexpectedStatus(404) reads "HTTP
            // 404".
            return "HTTP " + std::to_string(declaredNumber_);
        case Kind::mimeTypeMismatch:
            return "served type " + servedText_ + " does not match declared " + declaredText_;
        case Kind::lengthMismatch:
            return "served " + std::to_string(actualNumber_) + " bytes, manifest declares " + std::to_string(declaredNumber_);
        case Kind::network:
            return declaredText_;
        case Kind::invalidPath:
            return "media path could not be resolved against the feed endpoint";
        case Kind::redirectRejected:
            return "redirect rejected";
        case Kind::hashMismatch:
            return "content hash does not match the signed manifest";
    }
    // Every enumerator returns above; without a default label, this line covers a value outside
    // the enumeration.
    return {};
}

}  // namespace korvel
