/*
 * Runs the detail panel over the window fixture, with an opener and a thumbnail loader supplied by
 * the test, and follows a link click and a media load to their ends.
 */
#include <gtest/gtest.h>

#include <QPushButton>

#include "Announcements/AnnouncementWindowFixture.h"
#include "Views/Announcements/KORVELAnnouncementDetailPanel.h"
#include "Views/Announcements/Shared/AnnouncementPanelView.h"

using namespace korvel;
using namespace korvel::test;

// The card's link goes through the link rule to the opener; bytes that are no picture show the
// failure with Retry, and Retry loads again.
TEST(KORVELAnnouncementDetailPanel, LinksReachTheOpenerCheckedAndABadThumbnailOffersRetry) {
    AnnouncementWindowFixture f;
    AnnouncementItem item = windowItem("linked", "Linked");
    item.image = AnnouncementMedia{"/media/i.png", "image/png", 4, std::string(64, '0'), std::nullopt};
    // No file is written at this path. The entry only lets the media request succeed, so that the
    // load gets as far as the thumbnail loader, which ignores the path.
    f.coordinator->mediaFiles[item.image->path] = f.folder / "i.png";
    int thumbnails = 0;
    std::string bytes = "not a picture";
    std::vector<std::string> opened;
    // The first address reaches the opener with scheme and host in lower case and its path and
    // query intact; the second holds a user name and password and must not reach it.
    for (const char* url : {"HTTPS://News.Example/a?b=1", "https://u:p@news.example/a"}) {
        SCOPED_TRACE(url);
        item.link = AnnouncementLink{"Read more", url};
        opened.clear();
        KORVELAnnouncementDetailPanel panel(
            *f.coordinator, item, {}, true, {{}, {}, [] {}}, [&](const std::string& link) { opened.push_back(link); },
            [&](std::filesystem::path, AnnouncementMedia) -> Task<std::string> {
                ++thumbnails;
                co_return bytes;
            });
        panel.resize(720, 640);
        panel.show();
        settleWindow();
        panel.findChild<QPushButton*>("announcement-panel-link")->click();
        if (std::string(url).starts_with("HTTPS")) {
            EXPECT_EQ(opened, std::vector<std::string>{"https://news.example/a?b=1"});
        } else {
            EXPECT_TRUE(opened.empty());
        }
    }
    // One load for each of the two panels: a failed picture is not tried again until Retry is
    // pressed.
    EXPECT_EQ(thumbnails, 2);

    KORVELAnnouncementDetailPanel panel(*f.coordinator, item, {}, true, {{}, {}, [] {}}, [](const std::string&) {},
                                        [&](std::filesystem::path, AnnouncementMedia) -> Task<std::string> { co_return bytes; });
    panel.show();
    settleWindow();
    QPushButton* retry = panel.findChild<QPushButton*>("announcement-panel-retry");
    ASSERT_NE(retry, nullptr);
    // The loader captured this string by reference, so the next load returns a real picture.
    bytes = picturePNG(QSize(64, 36));
    retry->click();
    settleWindow();
    const AnnouncementMediaPresentation presented = panel.mediaPresentation();
    EXPECT_NE(std::get_if<AnnouncementMediaPresentation::Image>(&presented.value), nullptr);
}
