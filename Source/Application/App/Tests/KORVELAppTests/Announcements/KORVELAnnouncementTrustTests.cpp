#include <gtest/gtest.h>

#include "Announcements/KORVELAnnouncementTrust.h"

namespace korvel {

TEST(KORVELAnnouncementTrust, OneKeyFromTheSettingsOrNone) {
    // Test builds carry no key settings, so the application trusts no key.
    EXPECT_TRUE(KORVELAnnouncementTrust::trustedKeys().empty());

    const std::string publicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    const auto keys = KORVELAnnouncementTrust::trustedKeys("korvel-news-2026-12", publicKey);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], AnnouncementTrustedKey::fromBase64("korvel-news-2026-12", publicKey));
    EXPECT_EQ(keys[0].publicKey.size(), 32u);
    // A key that cannot be built leaves the list empty, unreported.
    EXPECT_TRUE(KORVELAnnouncementTrust::trustedKeys("korvel-news-2026-12", publicKey.substr(1)).empty());
    EXPECT_TRUE(KORVELAnnouncementTrust::trustedKeys("", publicKey).empty());
}

}  // namespace korvel
