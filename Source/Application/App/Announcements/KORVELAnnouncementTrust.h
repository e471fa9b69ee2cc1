#pragma once

#include <string_view>
#include <vector>

#include "KORVELAnnouncements/AnnouncementTrustedKey.h"

namespace korvel {

// The feed keys this build trusts, from the build settings KORVEL_ANNOUNCEMENTS_KEY_ID and
// KORVEL_ANNOUNCEMENTS_PUBLIC_KEY. Any thread.
namespace KORVELAnnouncementTrust {

// Built anew on each call: the one built-in key, or an empty list when the build has none (both
// settings unset) or the key cannot be built. An empty list is not reported: every signed feed
// then fails as untrusted, and an unsigned one as unsigned.
std::vector<AnnouncementTrustedKey> trustedKeys();

// The same rule over given settings.
std::vector<AnnouncementTrustedKey> trustedKeys(std::string_view keyID, std::string_view publicKeyBase64);

}  // namespace KORVELAnnouncementTrust

}  // namespace korvel
