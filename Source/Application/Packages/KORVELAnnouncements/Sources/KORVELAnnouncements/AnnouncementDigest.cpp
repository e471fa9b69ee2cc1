/*
 * Hashes either bytes as given or a feed's canonical form; canonical goes through digest, so both
 * yield the same hex format.
 */
#include "KORVELAnnouncements/AnnouncementDigest.h"

#include "KORVELAnnouncements/AnnouncementCanonicaliser.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel::AnnouncementDigest {

std::string digest(std::string_view bytes) { return SHA256::hex(bytes); }

std::string canonical(std::string_view feed) { return digest(AnnouncementCanonicaliser::canonicalBytes(feed)); }

}  // namespace korvel::AnnouncementDigest
