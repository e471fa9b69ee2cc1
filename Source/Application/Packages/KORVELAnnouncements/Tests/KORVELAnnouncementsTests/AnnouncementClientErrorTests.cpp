#include <gtest/gtest.h>

#include <unordered_set>

#include "KORVELAnnouncements/AnnouncementClientError.h"

namespace korvel {

TEST(AnnouncementClientError, EachCaseHasItsSentenceAndErrorsAreEqualByCase) {
    using Kind = AnnouncementClientError::Kind;
    const std::pair<Kind, const char*> cases[] = {
        {Kind::invalidResponse, "The announcement service returned an invalid response."},
        {Kind::oversized, "The announcement response exceeds its allowed size."},
        {Kind::invalidCache, "Saved announcement data could not be verified. Please contact support; existing files were preserved."},
        {Kind::rollback, "An older announcement feed was rejected. Previously verified news remains available."},
        {Kind::equivocation, "The announcement revision changed unexpectedly. Previously verified news remains available."},
        {Kind::persistence, "Announcement preferences could not be saved. Please check available storage and permissions."},
        {Kind::cancelled, "The announcement operation was cancelled."},
        {Kind::networkDisabled, "Announcement downloads are unavailable until the first-run agreement is complete."},
    };
    std::unordered_set<AnnouncementClientError> distinct;
    for (const auto& [kind, sentence] : cases) {
        const AnnouncementClientError error(kind);
        EXPECT_EQ(error.description(), sentence);
        EXPECT_STREQ(error.what(), sentence);
        EXPECT_EQ(error, AnnouncementClientError(kind));
        distinct.insert(error);
        distinct.insert(AnnouncementClientError(kind));
    }
    EXPECT_EQ(distinct.size(), std::size(cases));
    EXPECT_NE(AnnouncementClientError::rollback(), AnnouncementClientError::equivocation());
    EXPECT_EQ(AnnouncementClientError::invalidCache(), AnnouncementClientError(Kind::invalidCache));
}

}  // namespace korvel
