/*
 * Builds announcement panels from an item, a paging state, a media presentation and a set of
 * callbacks, then checks the widgets that result. The lookup helpers count what would be visible
 * inside a given root, so most tests can inspect a panel that was never put on screen. Callbacks
 * made by recording() write into a Calls value declared before the panel, and tests press the real
 * buttons and read the counters. After a change of state, media or actions, widgets are looked up
 * again by name, because an earlier pointer may belong to a replaced widget.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <string>
#include <vector>

#include "Announcements/AnnouncementFixtures.h"
#include "Support/Artifacts.h"
#include "Views/Announcements/Shared/AnnouncementPanelView.h"
#include "Views/Announcements/Shared/AnnouncementVideoView.h"
#include "Views/Shell/SymbolIcon.h"

using namespace korvel;

namespace {

// Searches the whole tree below the root, not the root itself. Leaving out the name matches
// widgets of any name.
template <typename T>
std::vector<T*> shown(QWidget& root, const QString& name = QString()) {
    std::vector<T*> found;
    for (T* widget : root.findChildren<T*>(name)) {
        // isVisibleTo asks whether the widget would appear if the root were shown, so this works
        // on panels without a show() call, where isVisible() would be false.
        if (widget->isVisibleTo(&root)) found.push_back(widget);
    }
    return found;
}

// Null stands for no match as well as for several, so a non-null result also proves that the name
// is unique among the shown widgets.
template <typename T>
T* one(QWidget& root, const QString& name) {
    const auto found = shown<T>(root, name);
    return found.size() == 1 ? found.front() : nullptr;
}

// Returns label texts in the order of the child search, which the exact list comparisons below
// depend on. Labels without text, such as ones that carry only a picture, are dropped.
QStringList texts(QWidget& root) {
    QStringList all;
    for (QLabel* label : shown<QLabel>(root)) {
        if (!label->text().isEmpty()) all << label->text();
    }
    return all;
}

// Companion to texts() for icons: it reports symbol names rather than pixels, and skips labels for
// which SymbolIcon gives no name.
QStringList symbols(QWidget& root) {
    QStringList all;
    for (QLabel* label : shown<QLabel>(root)) {
        const QString symbol = SymbolIcon::symbolOf(*label);
        if (!symbol.isEmpty()) all << symbol;
    }
    return all;
}

// Matches the button's own text exactly and returns the first hit. The link and video buttons are
// checked through the labels inside them, so they are found by object name instead.
QPushButton* buttonTitled(QWidget& root, const QString& title) {
    for (QPushButton* button : shown<QPushButton>(root)) {
        if (button->text() == title) return button;
    }
    return nullptr;
}

// The vectors keep each reported value in order, so a test can see both how often a callback ran
// and with what; the counters serve callbacks without arguments.
struct Calls {
    std::vector<bool> suppressed;
    std::vector<QString> links;
    int previous = 0, next = 0, done = 0, loadVideo = 0, loadImage = 0;
};

// The lambdas hold a reference to the Calls value, which must therefore outlive every panel given
// these actions. Passing false for paging or loaders leaves those callbacks empty, which is how a
// panel is told that the action is unavailable.
AnnouncementPanelActions recording(Calls& calls, bool paging = true, bool loaders = true) {
    AnnouncementPanelActions actions;
    actions.toggleSuppressed = [&calls](bool value) { calls.suppressed.push_back(value); };
    actions.openLink = [&calls](const QString& url) { calls.links.push_back(url); };
    if (paging) {
        actions.previous = [&calls] { ++calls.previous; };
        actions.next = [&calls] { ++calls.next; };
    }
    actions.done = [&calls] { ++calls.done; };
    if (loaders) {
        actions.loadVideo = [&calls] { ++calls.loadVideo; };
        actions.loadImage = [&calls] { ++calls.loadImage; };
    }
    return actions;
}

// Has a title, message, link and image at once. The link's host and the image's alt text come back
// in the expectations on button names and accessible names.
AnnouncementItem fullItem() {
    AnnouncementItem item = test::announcementItem("A faster local runtime");
    item.message = "Sessions now start twice as fast on this computer.";
    item.link = AnnouncementLink{"Read more", "https://example.com/notes"};
    item.image = AnnouncementMedia{"/media/x.png", "image/png", 10, std::string(64, 'a'), std::string("Runtime chart")};
    return item;
}

// Channels stay within a byte: at the last pixel (319, 159) red is 40 + 159 = 199 and green is 80
// + 79 = 159, with blue fixed at 200.
QImage gradientImage() {
    QImage image(320, 160, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(40 + x / 2, 80 + y / 2, 200));
    }
    return image;
}

}  // namespace

// The pager exists only from two announcements up, and each button is enabled by the presence of
// its callback, not by the position.
TEST(AnnouncementPanelView, HeaderAndFooterFollowThePagingState) {
    struct Case {
        AnnouncementPresentationState state;
        bool previous;
        bool next;
        QString position;
    };
    // The first case has both callbacks but a total of 1, so no pager may appear. The second is at
    // 1 of 2 with Previous allowed and Next not, the reverse of what the position suggests, which
    // shows that the callbacks decide.
    const Case cases[] = {
        {{false, false, false, 1, 1}, true, true, QString()},
        {{false, false, false, 1, 2}, true, false, QStringLiteral("1 of 2")},
        {{false, false, false, 2, 3}, false, true, QStringLiteral("2 of 3")},
    };
    for (const Case& c : cases) {
        Calls calls;
        AnnouncementPanelActions actions = recording(calls);
        // Clearing a callback must leave its button in place but disabled, so the checks below
        // still expect to find both.
        if (!c.previous) actions.previous = nullptr;
        if (!c.next) actions.next = nullptr;
        AnnouncementPanelView panel(test::announcementItem(), c.state, AnnouncementMediaPresentation::none(), actions, false);
        EXPECT_TRUE(texts(panel).contains("News & Announcements"));
        QLabel* position = one<QLabel>(panel, "announcement-panel-position");
        QPushButton* previous = buttonTitled(panel, "Previous");
        QPushButton* next = buttonTitled(panel, "Next");
        // The later checks dereference the pager widgets, so the case without them has to leave
        // the loop here.
        if (c.state.total < 2) {
            EXPECT_EQ(position, nullptr);
            EXPECT_EQ(previous, nullptr);
            EXPECT_EQ(next, nullptr);
            continue;
        }
        ASSERT_NE(position, nullptr);
        EXPECT_EQ(position->text(), c.position);
        ASSERT_NE(previous, nullptr);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(previous->isEnabled(), c.previous);
        EXPECT_EQ(next->isEnabled(), c.next);
        // Only the 2 of 3 case reaches this click; the first case has already left and the second
        // has no next callback.
        if (c.next) {
            next->click();
            EXPECT_EQ(calls.next, 1);
        }
    }
}

// Feed text must not be read as markup, and badges must come in a fixed order with only one of
// them accented.
TEST(AnnouncementPanelView, ShowsTheFeedsTextVerbatimWithDateAndBadges) {
    AnnouncementItem item = test::announcementItem("<b>x</b>");
    item.priority = AnnouncementPriority::high;
    AnnouncementPanelView panel(item, {true, false, true, 1, 1}, AnnouncementMediaPresentation::none(), {}, false);
    QLabel* title = one<QLabel>(panel, "announcement-panel-title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "<b>x</b>");
    // QLabel::text() returns the raw string in any format, so the check above would pass even if
    // the label drew a bold x. The format is what proves that the tags are displayed as
    // characters.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    // Assistive tools see the title through this interface, so it must be announced as a heading
    // and carry the same unaltered text.
    QAccessibleInterface* heading = QAccessible::queryAccessibleInterface(title);
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->role(), QAccessible::Heading);
    EXPECT_EQ(heading->text(QAccessible::Name), "<b>x</b>");
    EXPECT_EQ(one<QLabel>(panel, "announcement-panel-date")->text(), "December 18, 2026");

    QStringList badges;
    std::vector<QColor> colours;
    for (QLabel* badge : shown<QLabel>(panel, "announcement-panel-badge")) {
        badges << badge->text();
        // Colours are gathered in step with the badge texts, so index 1 below is the colour of
        // "Important".
        colours.push_back(badge->palette().color(QPalette::WindowText));
    }
    EXPECT_EQ(badges, QStringList({"Expired", "Important", "Read"}));
    // Stops the test before the indexing below if a badge is missing or extra.
    ASSERT_EQ(colours.size(), 3u);
    const QColor accent = panel.announcementPalette().accent;
    EXPECT_NE(colours[0], accent);
    EXPECT_EQ(colours[1], accent);
    EXPECT_NE(colours[2], accent);

    // No title, message or link: those rows are absent.
    AnnouncementPanelView bare(test::announcementItem(std::nullopt), {}, AnnouncementMediaPresentation::none(), {}, false);
    EXPECT_EQ(one<QLabel>(bare, "announcement-panel-title"), nullptr);
    EXPECT_EQ(one<QLabel>(bare, "announcement-panel-message"), nullptr);
    EXPECT_EQ(one<QPushButton>(bare, "announcement-panel-link"), nullptr);
    // With the default state and the item's own priority no badge condition holds, so the list is
    // empty rather than holding blank badges.
    EXPECT_TRUE(shown<QLabel>(bare, "announcement-panel-badge").empty());
}

// The box does not own its value: a click reports the wanted value, and what is shown follows the
// state that the caller sets.
TEST(AnnouncementPanelView, CheckboxReportsTheClickAndShowsOnlyTheNextState) {
    Calls calls;
    AnnouncementPanelView panel(test::announcementItem(), {}, AnnouncementMediaPresentation::none(), recording(calls), false);
    QCheckBox* box = one<QCheckBox>(panel, "announcement-panel-suppress");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QString::fromUtf8("Don’t show this announcement again"));
    box->click();
    EXPECT_EQ(calls.suppressed, std::vector<bool>{true});
    // The recording callback never changes the state, so the box must fall back to unchecked
    // although it was just clicked.
    EXPECT_FALSE(box->isChecked());

    // A caller that answers at once with the new state sees it shown.
    AnnouncementPanelView* view = &panel;
    AnnouncementPanelActions answering = recording(calls);
    // This answer calls setState from inside the box's own click, so the panel has to cope with
    // being updated while that signal is still being delivered.
    answering.toggleSuppressed = [view, &calls](bool value) {
        calls.suppressed.push_back(value);
        AnnouncementPresentationState next = view->state();
        next.isSuppressed = value;
        view->setState(next);
    };
    panel.setActions(answering);
    one<QCheckBox>(panel, "announcement-panel-suppress")->click();
    // Both entries are true: the first click left the state unsuppressed, so the second click asks
    // for the same change again.
    EXPECT_EQ(calls.suppressed, (std::vector<bool>{true, true}));
    QCheckBox* now = one<QCheckBox>(panel, "announcement-panel-suppress");
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(now->isChecked());
    // Carries out pending deleteLater() requests now, while the panel and the recorded calls still
    // exist; no event loop runs in this test to do it.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Return must act as Done even when another control has the focus, and must not trigger that
// control.
TEST(AnnouncementPanelView, ReturnCallsDoneWhereverTheFocusIs) {
    Calls calls;
    AnnouncementPanelView panel(fullItem(), {false, false, false, 1, 2}, AnnouncementMediaPresentation::none(), recording(calls), true);
    panel.resize(520, 560);
    panel.show();
    // QApplication::focusWidget() is null unless one of the application's windows is active, so
    // the key press below depends on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    QPushButton* done = one<QPushButton>(panel, "announcement-panel-done");
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->isDefault());
    one<QCheckBox>(panel, "announcement-panel-suppress")->setFocus();
    // The key is sent to the focused checkbox, not to Done. One done call and no suppress call
    // show that the panel passed it on without toggling the box.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(calls.done, 1);
    EXPECT_TRUE(calls.suppressed.empty());
    done->click();
    EXPECT_EQ(calls.done, 2);
}

// The button must tell where the link leads before it is pressed, in its visible labels and in its
// accessible name alike.
TEST(AnnouncementPanelView, LinkNamesItsDestinationHost) {
    Calls calls;
    AnnouncementPanelView panel(fullItem(), {}, AnnouncementMediaPresentation::none(), recording(calls), false);
    QPushButton* link = one<QPushButton>(panel, "announcement-panel-link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(texts(*link), QStringList({"Read more", QString::fromUtf8("— example.com")}));
    EXPECT_EQ(symbols(*link), QStringList({"arrow.up.right.square"}));
    EXPECT_EQ(link->accessibleName(), "Read more, opens example.com in your browser");
    // Drawn in the accent, not in the text colour of the button it sits on.
    QLabel* label = shown<QLabel>(*link).front();
    // Reads the colour through the label's own foreground role, so the check holds whichever
    // palette role the label draws with.
    EXPECT_EQ(label->palette().color(label->foregroundRole()), panel.announcementPalette().accent);
    link->click();
    EXPECT_EQ(calls.links, std::vector<QString>{"https://example.com/notes"});

    AnnouncementItem hostless = fullItem();
    // "not a url" yields no host, so the dash is followed by nothing and the accessible name has
    // two spaces in a row. The "%2" guards the text building: with chained QString::arg calls, a
    // marker inside the title could be replaced by the host.
    hostless.link = AnnouncementLink{"Read %2 more", "not a url"};
    AnnouncementPanelView other(hostless, {}, AnnouncementMediaPresentation::none(), recording(calls), false);
    QPushButton* bare = one<QPushButton>(other, "announcement-panel-link");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(texts(*bare), QStringList({"Read %2 more", QString::fromUtf8("— ")}));
    EXPECT_EQ(bare->accessibleName(), "Read %2 more, opens  in your browser");
}

// Checks the three parts that vary: the caption, the symbol or progress bar, and the load button.
TEST(AnnouncementPanelView, ImagePlaceholderOffersLoadingOnlyWithALoaderAndNoProgress) {
    struct Case {
        std::optional<QString> altText;
        std::optional<double> progress;
        bool loader;
        QString caption;
        bool button;
    };
    // Without alt text the caption falls back to "Image". A progress of 0.4 hides the button even
    // though a loader exists, and puts a bar in place of the photo symbol.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, "Image", true},
        {QStringLiteral("Runtime chart"), std::nullopt, false, "Runtime chart", false},
        {std::nullopt, 0.4, true, "Image", false},
    };
    for (const Case& c : cases) {
        Calls calls;
        AnnouncementPanelView panel(test::announcementItem(), {}, AnnouncementMediaPresentation::placeholder("image", c.altText, c.progress),
                                    recording(calls, true, c.loader), false);
        QWidget* frame = one<QWidget>(panel, "announcement-panel-image-placeholder");
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(texts(*frame).contains(c.caption));
        EXPECT_EQ(symbols(*frame), c.progress ? QStringList() : QStringList({"photo"}));
        EXPECT_EQ(shown<QProgressBar>(*frame).size(), c.progress ? 1u : 0u);
        QPushButton* load = buttonTitled(*frame, "Load Image");
        EXPECT_EQ(load != nullptr, c.button);
        if (load != nullptr) {
            load->click();
            EXPECT_EQ(calls.loadImage, 1);
        }
    }
}

// Here the placeholder is itself the button, so being unable to load disables it instead of
// removing it, unlike the image placeholder's separate button.
TEST(AnnouncementPanelView, VideoPlaceholderPlaysOnlyWithALoaderAndNotWhileLoading) {
    Calls calls;
    AnnouncementPanelView panel(test::announcementItem(), {}, AnnouncementMediaPresentation::placeholder("video"), recording(calls), false);
    QPushButton* play = one<QPushButton>(panel, "announcement-panel-load-video");
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(symbols(*play), QStringList({"play.circle.fill"}));
    EXPECT_EQ(texts(*play), QStringList({"Play video"}));
    EXPECT_EQ(play->accessibleName(), "Play video");
    EXPECT_TRUE(play->isEnabled());
    play->click();
    EXPECT_EQ(calls.loadVideo, 1);

    // A description given with the media takes the place of the "Play video" caption.
    panel.setMedia(AnnouncementMediaPresentation::placeholder("video", QStringLiteral("Demo clip")));
    EXPECT_EQ(texts(*one<QPushButton>(panel, "announcement-panel-load-video")), QStringList({"Demo clip"}));

    panel.setMedia(AnnouncementMediaPresentation::placeholder("video", std::nullopt, 0.5));
    QPushButton* loading = one<QPushButton>(panel, "announcement-panel-load-video");
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(texts(*loading), QStringList({QString::fromUtf8("Loading video…")}));
    EXPECT_EQ(loading->accessibleName(), "Loading video");
    EXPECT_FALSE(loading->isEnabled());
    const auto bars = shown<QProgressBar>(*loading);
    ASSERT_EQ(bars.size(), 1u);
    // Compares with half the bar's own maximum, so 0.5 is checked without fixing the scale the bar
    // counts in.
    EXPECT_EQ(bars.front()->value(), bars.front()->maximum() / 2);

    AnnouncementPanelView unloadable(test::announcementItem(), {}, AnnouncementMediaPresentation::placeholder("video"),
                                     recording(calls, true, false), false);
    EXPECT_FALSE(one<QPushButton>(unloadable, "announcement-panel-load-video")->isEnabled());
}

// One Retry button serves both media kinds: a press calls a single loader, the image one if
// present, otherwise the video one.
TEST(AnnouncementPanelView, FailedMediaRetriesTheImageLoaderFirst) {
    struct Case {
        bool image;
        bool video;
        int expectedImage;
        int expectedVideo;
    };
    // With both loaders only the image count rises to 1; with the video loader alone its count
    // does; with neither there is no Retry and both stay 0.
    for (const Case& c : {Case{true, true, 1, 0}, Case{false, true, 0, 1}, Case{false, false, 0, 0}}) {
        Calls calls;
        AnnouncementPanelActions actions = recording(calls);
        if (!c.image) actions.loadImage = nullptr;
        if (!c.video) actions.loadVideo = nullptr;
        AnnouncementPanelView panel(test::announcementItem(), {}, AnnouncementMediaPresentation::failed(), actions, false);
        QWidget* frame = one<QWidget>(panel, "announcement-panel-media-failed");
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(texts(*frame).contains("Media unavailable"));
        EXPECT_EQ(symbols(*frame), QStringList({"exclamationmark.triangle"}));
        QPushButton* retry = buttonTitled(*frame, "Retry");
        EXPECT_EQ(retry != nullptr, c.image || c.video);
        if (retry != nullptr) retry->click();
        EXPECT_EQ(calls.loadImage, c.expectedImage);
        EXPECT_EQ(calls.loadVideo, c.expectedVideo);
    }
}

TEST(AnnouncementPanelView, MediaAreaByCase) {
    // The item does carry an image here, yet no media widget may appear: the presentation decides
    // what is shown, not the item.
    AnnouncementPanelView none(fullItem(), {}, AnnouncementMediaPresentation::none(), {}, false);
    for (const char* name : {"announcement-panel-image", "announcement-panel-image-placeholder", "announcement-panel-video-placeholder",
                             "announcement-panel-media-failed"}) {
        EXPECT_EQ(one<QWidget>(none, name), nullptr) << name;
    }
    EXPECT_EQ(none.videoView(), nullptr);

    AnnouncementPanelView withAlt(fullItem(), {}, AnnouncementMediaPresentation::image(gradientImage()), {}, false);
    ASSERT_NE(one<QWidget>(withAlt, "announcement-panel-image"), nullptr);
    // The name comes from the item's alt text, since the presentation holds just the picture; an
    // item without an image gets the general wording below.
    EXPECT_EQ(one<QWidget>(withAlt, "announcement-panel-image")->accessibleName(), "Runtime chart");
    AnnouncementPanelView withoutAlt(test::announcementItem(), {}, AnnouncementMediaPresentation::image(gradientImage()), {}, false);
    EXPECT_EQ(one<QWidget>(withoutAlt, "announcement-panel-image")->accessibleName(), "Announcement image");

    AnnouncementPanelView video(test::announcementItem(), {}, AnnouncementMediaPresentation::video("/nowhere/a.mp4"), {}, true);
    ASSERT_NE(video.videoView(), nullptr);
    EXPECT_EQ(video.videoView()->filePath(), "/nowhere/a.mp4");
    // Showing a video presentation creates the view but no player, so a path that does not exist
    // causes no trouble here.
    EXPECT_EQ(video.videoView()->player(), nullptr);
    EXPECT_NE(one<QScrollArea>(video, "announcement-panel-scroll"), nullptr);
    // The same file keeps its view across other changes; another file takes a new one.
    AnnouncementVideoView* first = video.videoView();
    video.setState({true, false, false, 1, 1});
    EXPECT_EQ(video.videoView(), first);
    video.setMedia(AnnouncementMediaPresentation::video("/nowhere/b.mp4"));
    // The old pointer is compared only, never dereferenced, as its view may already be on its way
    // out.
    EXPECT_NE(video.videoView(), first);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Makes no expectations of its own: it renders one panel for each media kind or palette of
// interest and hands it to saveGrab under the shot's name.
TEST(AnnouncementPanelView, Pictures) {
    struct Shot {
        const char* name;
        AnnouncementMediaPresentation media;
        AnnouncementPalette palette;
    };
    const Shot shots[] = {
        {"announcement-panel-image", AnnouncementMediaPresentation::image(gradientImage()), AnnouncementPalette::standard()},
        {"announcement-panel-loading", AnnouncementMediaPresentation::placeholder("video", std::nullopt, 0.5), AnnouncementPalette::standard()},
        {"announcement-panel-video", AnnouncementMediaPresentation::video("/nowhere/clip.mp4"), AnnouncementPalette::standard()},
        {"announcement-panel-failed", AnnouncementMediaPresentation::failed(), AnnouncementPalette::techLight()},
        {"announcement-panel-tech-dark", AnnouncementMediaPresentation::placeholder("image"), AnnouncementPalette::techDark()},
    };
    for (const Shot& shot : shots) {
        Calls calls;
        AnnouncementItem item = fullItem();
        item.priority = AnnouncementPriority::high;
        AnnouncementPanelView panel(item, {true, false, false, 2, 3}, shot.media, recording(calls), true);
        // The palette is changed after construction, so the pictures also exercise recolouring a
        // panel that is already built.
        panel.setAnnouncementPalette(shot.palette);
        panel.resize(560, 720);
        test::saveGrab(panel, shot.name);
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
