/*
 * Maps each kind to a fixed phrase; only untrustedKey adds a payload, the key identifier, so that
 * message varies with what the feed sent.
 */
#include "KORVELAnnouncements/AnnouncementVerificationError.h"

namespace korvel {

std::string AnnouncementVerificationError::description() const {
    switch (kind_) {
        case Kind::untrustedKey:
            return "signature key " + keyID_ + " is not trusted";
        case Kind::unsignedManifest:
            return "manifest carries no signature";
        case Kind::invalidSignature:
            return "signature does not match the manifest bytes";
        case Kind::canonicalisationFailed:
            return "manifest could not be canonicalised";
    }
    return {};
}

}  // namespace korvel
