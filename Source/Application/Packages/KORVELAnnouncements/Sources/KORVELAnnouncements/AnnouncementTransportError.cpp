/*
 * Turns the kind and its one payload into a message; the switch names every Kind and has no
 * default, so the empty string at the end is reached only by a value outside the enum.
 */
#include "KORVELAnnouncements/AnnouncementTransportError.h"

namespace korvel {

std::string AnnouncementTransportError::description() const {
    switch (kind_) {
        case Kind::unexpectedStatus:
            return "HTTP " + std::to_string(number_);
        case Kind::unexpectedContentType:
            return "unexpected content type " + text_;
        case Kind::oversized:
            return "response exceeds limit (" + std::to_string(number_) + " bytes)";
        case Kind::network:
            return text_;
        case Kind::redirectRejected:
            return "redirect rejected";
    }
    return {};
}

}  // namespace korvel
