/*
 * Turns a key identifier and a Base64 public key into a list of at most one trusted key; the
 * overload without arguments passes in the two build settings.
 */
#include "Announcements/KORVELAnnouncementTrust.h"

#include "KORVELAnnouncementTrustSettings.h"
#include "KORVELAnnouncements/AnnouncementDecodingError.h"

namespace korvel::KORVELAnnouncementTrust {

std::vector<AnnouncementTrustedKey> trustedKeys() { return trustedKeys(KORVEL_ANNOUNCEMENTS_KEY_ID, KORVEL_ANNOUNCEMENTS_PUBLIC_KEY); }

std::vector<AnnouncementTrustedKey> trustedKeys(std::string_view keyID, std::string_view publicKeyBase64) {
    if (keyID.empty()) return {};
    try {
        return {AnnouncementTrustedKey::fromBase64(std::string(keyID), publicKeyBase64)};
    } catch (const AnnouncementDecodingError&) {
        // Only a decoding error becomes an empty list; any other exception reaches the caller.
        return {};
    }
}

}  // namespace korvel::KORVELAnnouncementTrust
