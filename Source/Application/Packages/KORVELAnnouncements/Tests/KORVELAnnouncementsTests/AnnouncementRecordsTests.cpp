/*
 * Checks the small value types that describe an announcement: identity, priority, media type,
 * address and link. Everything here is a direct call without files or an executor, mostly run from
 * tables that pair an input with its expected result. The address tests cover parsing and writing
 * back, and the link test relies on the same rules for its host.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "KORVELAnnouncements/AnnouncementIdentity.h"
#include "KORVELAnnouncements/AnnouncementLink.h"
#include "KORVELAnnouncements/AnnouncementMedia.h"
#include "KORVELAnnouncements/AnnouncementPriority.h"
#include "KORVELAnnouncements/AnnouncementURL.h"

namespace korvel {

TEST(AnnouncementIdentity, StorageKeyHashAndStoredForm) {
    const AnnouncementIdentity identity{"a.b-c_d", 12};
    // Id and revision are joined with '#', so two revisions of one announcement get separate keys.
    EXPECT_EQ(identity.storageKey(), "a.b-c_d#12");
    // The repeated {"x", 1} collapses into one element, which needs equal identities to have equal
    // hashes; the other revision counts separately.
    const std::unordered_set<AnnouncementIdentity> identities{{"x", 1}, {"x", 2}, {"x", 1}};
    EXPECT_EQ(identities.size(), 2u);
    EXPECT_NE((AnnouncementIdentity{"x", 1}).storageKey(), (AnnouncementIdentity{"x", 2}).storageKey());

    // Compared as text, so the key names, their order and the number form are fixed along with the
    // values.
    EXPECT_EQ(toJSON(identity).dump(), R"({"id":"a.b-c_d","revision":12})");
    EXPECT_EQ(decodeJSON<AnnouncementIdentity>(toJSON(identity)), identity);
    EXPECT_THROW(decodeJSON<AnnouncementIdentity>(JSON{{"id", "a"}}), DecodingError);
    EXPECT_THROW(decodeJSON<AnnouncementIdentity>(JSON{{"id", "a"}, {"revision", 1.5}}), DecodingError);
}

TEST(AnnouncementPriority, ReadsOnlyTheExactDocumentValues) {
    EXPECT_EQ(announcementPriority("low"), AnnouncementPriority::low);
    EXPECT_EQ(announcementPriority("normal"), AnnouncementPriority::normal);
    EXPECT_EQ(announcementPriority("high"), AnnouncementPriority::high);
    // Neither case nor blanks are adjusted, and an unknown word gives no value instead of falling
    // back to normal.
    for (const char* text : {"High", "HIGH", "", " high", "urgent"}) EXPECT_FALSE(announcementPriority(text)) << text;
    // The array has to run in ascending order, so code that walks it meets the lowest priority
    // first.
    EXPECT_LT(allAnnouncementPriorities[0], allAnnouncementPriorities[1]);
    EXPECT_LT(allAnnouncementPriorities[1], allAnnouncementPriorities[2]);
}

// The same extension can be valid for one kind and unknown for the other: mp4 has a type as video
// and none as image. Extensions are given without a dot and matched exactly, so "PNG" finds
// nothing.
TEST(AnnouncementMedia, ExtensionTableOfEachKind) {
    struct Case { AnnouncementMediaKind kind; const char* extension; std::optional<std::string_view> type; };
    const Case cases[] = {
        {AnnouncementMediaKind::image, "png", "image/png"},   {AnnouncementMediaKind::image, "jpg", "image/jpeg"},
        {AnnouncementMediaKind::image, "jpeg", "image/jpeg"}, {AnnouncementMediaKind::image, "heic", "image/heic"},
        {AnnouncementMediaKind::image, "webp", "image/webp"}, {AnnouncementMediaKind::video, "mp4", "video/mp4"},
        {AnnouncementMediaKind::video, "mov", "video/quicktime"}, {AnnouncementMediaKind::video, "m4v", "video/x-m4v"},
        {AnnouncementMediaKind::image, "mp4", std::nullopt},  {AnnouncementMediaKind::video, "png", std::nullopt},
        {AnnouncementMediaKind::image, "gif", std::nullopt},  {AnnouncementMediaKind::image, "PNG", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(announcementMediaType(c.kind, c.extension), c.type) << c.extension;
}

TEST(AnnouncementURL, ReadsTheAuthorityAsWritten) {
    struct Case {
        const char* text;
        // When false, the fields below are mere fillers, since the loop skips them.
        bool parses;
        const char* scheme;
        const char* host;
        bool userInformation;
        bool httpsWithoutCredentials;
    };
    const Case cases[] = {
        {"https://example.com/a/b?q#f", true, "https", "example.com", false, true},
        {"HTTPS://Example.COM/x", true, "https", "example.com", false, true},
        {"https://h:8443", true, "https", "h", false, true},
        {"http://h/x", true, "http", "h", false, false},
        {"https://u@h/x", true, "https", "h", true, false},
        {"https://u:p@h/x", true, "https", "h", true, false},
        {"https://:p@h/x", true, "https", "h", true, false},
        {"https://@h/x", true, "https", "h", true, false},
        {"https:///x", false, "", "", false, false},
        {"https:/x", false, "", "", false, false},
        {"https:x", false, "", "", false, false},
        {"//h/x", false, "", "", false, false},
        {"/x", false, "", "", false, false},
        {"", false, "", "", false, false},
        {"https://h x/", false, "", "", false, false},
    };
    for (const Case& c : cases) {
        const auto url = AnnouncementURL::parse(c.text);
        // An assertion, because the lines below dereference the result whenever parsing was
        // expected to succeed.
        ASSERT_EQ(url.has_value(), c.parses) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->hasUserInformation, c.userInformation) << c.text;
        EXPECT_EQ(url->isHTTPSWithoutCredentials(), c.httpsWithoutCredentials) << c.text;
    }
    const auto withCredentials = AnnouncementURL::parse("https://u:p@h/a%20b");
    EXPECT_EQ(withCredentials->user, "u");
    EXPECT_EQ(withCredentials->password, "p");
    // The path keeps its percent escape; decoding it here would lose the difference between an
    // escaped and a plain character.
    EXPECT_EQ(withCredentials->path, "/a%20b");
    // libcurl reads C strings: a NUL inside would hide what follows it.
    EXPECT_FALSE(AnnouncementURL::parse(std::string_view("https://h/\0@x", 13)));
}

// Writing back lower-cases scheme and host, adds "/" when the path is empty and drops user and
// password. Port, IPv6 brackets, query and fragment stay, and escapes such as %2F are not decoded,
// since a bare slash could mean something else.
TEST(AnnouncementURL, WritesItselfAgainFromItsPartsWithoutUserInformation) {
    const struct {
        const char* text;
        const char* serialized;
    } cases[] = {
        {"HTTPS://News.Example.com/a%20b?x=1&y=%2F#top", "https://news.example.com/a%20b?x=1&y=%2F#top"},
        {"https://h:8443", "https://h:8443/"},
        {"https://u:p@h/x", "https://h/x"},
        {"https://[::1]:9/x", "https://[::1]:9/x"},
    };
    for (const auto& c : cases) {
        const auto url = AnnouncementURL::parse(c.text);
        // Guards the dereferences in the lines below.
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->serialized(), c.serialized) << c.text;
        // What is written again reads back as the same parts.
        EXPECT_EQ(AnnouncementURL::parse(url->serialized())->host, url->host) << c.text;
    }
}

TEST(AnnouncementLink, DestinationHostIsTheLowercasedHostOrNothing) {
    EXPECT_EQ((AnnouncementLink{"More", "https://News.Example.com/x"}).destinationHost(), "news.example.com");
    // An address that does not parse gives an empty host, so callers need no separate error case.
    EXPECT_EQ((AnnouncementLink{"More", "https:///x"}).destinationHost(), "");
    // Same address but different labels: the label takes part in equality.
    EXPECT_NE((AnnouncementLink{"More", "https://h/x"}), (AnnouncementLink{"Less", "https://h/x"}));
}

}  // namespace korvel
