#include "KORVELAnnouncementsFixtures/AnnouncementTestSigner.h"

namespace korvel::test {

AnnouncementTestSigner::AnnouncementTestSigner(std::string keyID) : keyID_(std::move(keyID)), key_(AnnouncementSigningKey::generate()) {}

std::string AnnouncementTestSigner::sign(const std::string& document) const { return announcementSignedFeed(document, key_, keyID_); }

}  // namespace korvel::test
