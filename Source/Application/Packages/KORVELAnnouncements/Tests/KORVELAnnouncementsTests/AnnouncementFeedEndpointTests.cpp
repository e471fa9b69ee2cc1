#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "KORVELAnnouncements/AnnouncementFeedEndpoint.h"
#include "KORVELAnnouncements/AnnouncementHTTPRules.h"
#include "KORVELAnnouncements/AnnouncementMediaError.h"
#include "KORVELAnnouncements/AnnouncementTransportError.h"

namespace korvel {

namespace {

const std::string sha(64, 'a');

AnnouncementMedia mediaAt(std::string path) { return AnnouncementMedia{std::move(path), "image/png", 1, sha, std::nullopt}; }

}  // namespace

TEST(AnnouncementFeedEndpoint, FeedAndMediaURLsStayBelowTheBaseOnItsHost) {
    const AnnouncementFeedEndpoint root{"https://News.Example"};
    EXPECT_EQ(root.feedURL(), "https://News.Example/feed-v1.json");
    EXPECT_EQ(root.host(), "news.example");
    EXPECT_EQ(AnnouncementFeedEndpoint{"https://h/"}.feedURL(), "https://h/feed-v1.json");

    const AnnouncementFeedEndpoint below{"https://h/base"};
    EXPECT_EQ(below.feedURL(), "https://h/base/feed-v1.json");
    EXPECT_EQ(below.mediaURL(mediaAt("/media/" + sha + ".png")), "https://h/base/media/" + sha + ".png");

    struct Case {
        AnnouncementFeedEndpoint endpoint;
        std::string path;
    };
    const Case refused[] = {
        {below, "/media/../x"},
        {below, "/media/a..b.png"},
        {below, "/other/x"},
        {below, "/MEDIA/x.png"},
        {below, "media/x.png"},
        {AnnouncementFeedEndpoint{"https:///nohost"}, "/media/x.png"},
        {AnnouncementFeedEndpoint{"not a url"}, "/media/x.png"},
        {AnnouncementFeedEndpoint{"http://h"}, "/media/x.png"},
    };
    for (const auto& [endpoint, path] : refused) EXPECT_EQ(endpoint.mediaURL(mediaAt(path)), std::nullopt) << endpoint.baseURL << " " << path;
    EXPECT_EQ(AnnouncementFeedEndpoint{"https:///nohost"}.host(), "");
}

TEST(AnnouncementFeedEndpoint, TheBuiltInEndpointIsTheConfiguredOneOrANameThatNeverResolves) {
    const AnnouncementFeedEndpoint& active = AnnouncementFeedEndpoint::active();
    EXPECT_EQ(&active, &AnnouncementFeedEndpoint::active());
    EXPECT_EQ(active.feedPath, "/feed-v1.json");
    EXPECT_EQ(active.mediaPathPrefix, "/media/");
    if (!AnnouncementFeedEndpoint::isConfigured()) {
        EXPECT_EQ(active.baseURL, "https://feed.invalid");
        EXPECT_EQ(active.feedURL(), "https://feed.invalid/feed-v1.json");
    }
    EXPECT_TRUE(active.baseURL.starts_with("https://"));
}

TEST(AnnouncementHTTPRules, EntityTagsAndContentTypes) {
    EXPECT_EQ(cleanedAnnouncementEntityTag("W/\"v1\""), "\"v1\"");
    EXPECT_EQ(cleanedAnnouncementEntityTag("\"v1\""), "\"v1\"");
    EXPECT_EQ(cleanedAnnouncementEntityTag(std::string(512, 'x')), std::string(512, 'x'));
    for (const std::optional<std::string>& dropped : {std::optional<std::string>(), std::optional<std::string>("\"a\nb\""),
                                                      std::optional<std::string>("\"a\rb\""), std::optional<std::string>(std::string(513, 'x'))}) {
        EXPECT_EQ(cleanedAnnouncementEntityTag(dropped), std::nullopt);
    }
    EXPECT_FALSE(isAnnouncementEntityTagSendable(std::string(513, 'x')));
    // 171 three-byte characters: 513 bytes in UTF-8.
    std::string euros;
    for (int i = 0; i < 171; ++i) euros += "\xE2\x82\xAC";
    EXPECT_FALSE(isAnnouncementEntityTagSendable(euros));

    const std::pair<const char*, const char*> types[] = {
        {"APPLICATION/JSON; charset=utf-8", "application/json"},
        {"  image/PNG ;charset=binary", "image/png"},
        {";;text/json", "text/json"},
        {"", ""},
        {" ; ", ""},
    };
    for (const auto& [header, essence] : types) EXPECT_EQ(announcementMediaTypeEssence(header), essence) << header;
}

TEST(AnnouncementTransportError, DescriptionsAndEquality) {
    const std::pair<AnnouncementTransportError, const char*> cases[] = {
        {AnnouncementTransportError::unexpectedStatus(500), "HTTP 500"},
        {AnnouncementTransportError::unexpectedContentType("text/json"), "unexpected content type text/json"},
        {AnnouncementTransportError::unexpectedContentType(""), "unexpected content type "},
        {AnnouncementTransportError::oversized(524289), "response exceeds limit (524289 bytes)"},
        {AnnouncementTransportError::network("not an HTTP response"), "not an HTTP response"},
        {AnnouncementTransportError::redirectRejected(), "redirect rejected"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
    EXPECT_NE(AnnouncementTransportError::oversized(1), AnnouncementTransportError::oversized(2));
    EXPECT_NE(AnnouncementTransportError::network("x"), AnnouncementTransportError::unexpectedContentType("x"));
}

TEST(AnnouncementMediaError, DescriptionsAndEquality) {
    using Kind = AnnouncementMediaError::Kind;
    const std::pair<AnnouncementMediaError, const char*> cases[] = {
        {AnnouncementMediaError::unexpectedStatus(404), "HTTP 404"},
        {AnnouncementMediaError::mimeTypeMismatch("image/png", "image/jpeg"), "served type image/jpeg does not match declared image/png"},
        {AnnouncementMediaError::lengthMismatch(1024, 1025), "served 1025 bytes, manifest declares 1024"},
        {AnnouncementMediaError::network("verified media could not be saved"), "verified media could not be saved"},
        {AnnouncementMediaError::of(Kind::invalidPath), "media path could not be resolved against the feed endpoint"},
        {AnnouncementMediaError::of(Kind::redirectRejected), "redirect rejected"},
        {AnnouncementMediaError::of(Kind::hashMismatch), "content hash does not match the signed manifest"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
    EXPECT_NE(AnnouncementMediaError::lengthMismatch(1024, 1025), AnnouncementMediaError::lengthMismatch(1025, 1024));
    EXPECT_NE(AnnouncementMediaError::mimeTypeMismatch("a", "b"), AnnouncementMediaError::mimeTypeMismatch("b", "a"));
}

}  // namespace korvel
