/*
 * Checks the model behind an announcement's detail panel: when it records the item as shown and
 * read, when it asks for media, and what it displays at each stage of a load. A recording
 * coordinator logs the calls in order and parks each media request until the test settles it.
 * Tests run a step with `act`, which drains the executor, then end a request by its index with
 * `answer` or `refuse`. The panel works on the recorder by reference, so the recorder has to
 * outlive it.
 */
#include <gtest/gtest.h>

#include "Announcements/AnnouncementCoordinatorFixture.h"
#include "Application/Announcements/KORVELAnnouncementDetailPanelModel.h"

namespace korvel::test {

namespace {

// Records what the panel asks of the coordinator; each media request waits for the answer the
// test gives it in `answers`.
class RecordingCoordinator final : public KORVELAnnouncementCoordinator {
public:
    using KORVELAnnouncementCoordinator::KORVELAnnouncementCoordinator;
    // One line per call, in the order made, with the identity's storage key or the media path.
    // Tests compare whole lines, so the format is part of what they expect.
    std::vector<std::string> calls;
    // One entry per media request, in request order; the index is what `answer` and `refuse` take.
    // An index never requested makes `at` throw.
    std::vector<OneShot<std::filesystem::path>> answers;

    void markShown(const AnnouncementIdentity& identity) override { calls.push_back("markShown " + identity.storageKey()); }
    void setRead(const AnnouncementIdentity& identity, bool read) override {
        calls.push_back("setRead " + identity.storageKey() + (read ? " true" : " false"));
    }
    void setSuppressed(const AnnouncementIdentity& identity, bool suppressed) override {
        calls.push_back("setSuppressed " + identity.storageKey() + (suppressed ? " true" : " false"));
    }
    Task<std::filesystem::path> mediaURL(AnnouncementMedia media) override {
        calls.push_back("mediaURL " + media.path);
        // The copy in `answers` shares its state with this one: settling it there resumes the
        // coroutine waiting here.
        OneShot<std::filesystem::path> answer;
        answers.push_back(answer);
        co_return co_await answer;
    }
    int mediaRequests() const {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("mediaURL"); }));
    }
};

// Keeps the bytes it was made from, so a test can tell which file's thumbnail is on display.
struct Picture final : AnnouncementDisplayImage {
    explicit Picture(std::string from) : bytes(std::move(from)) {}
    std::string bytes;
};

// Length and hash are filler, as no file is read here. Videos get the image type as well: the
// panel goes by the item's slot, `image` or `video`. The "Alt " text returns in the expected
// placeholders.
AnnouncementMedia media(const std::string& path) { return {path, "image/png", 10, std::string(64, 'a'), "Alt " + path}; }

AnnouncementItem itemWith(std::optional<AnnouncementMedia> image, std::optional<AnnouncementMedia> video = std::nullopt) {
    AnnouncementItem item;
    // This identity has the storage key "a#1", which the recorded calls show.
    item.identity = {"a", 1};
    item.publishedAt = testNow;
    item.title = "A";
    item.image = std::move(image);
    item.video = std::move(video);
    return item;
}

using Kind = AnnouncementDetailMedia::Kind;

// A panel model over the recording coordinator. The thumbnail of a file is "thumb:<file>",
// and bytes "thumb:bad" are no picture; links opened are noted.
struct PanelFixture : CoordinatorFixture {
    std::unique_ptr<RecordingCoordinator> recorder;
    std::unique_ptr<KORVELAnnouncementDetailPanelModel> panel;
    std::vector<std::string> opened;

    PanelFixture() {
        onMain([&] { recorder = std::make_unique<RecordingCoordinator>(executor, configuration()); });
    }
    // The panel is destroyed on the main executor while the recorder still exists. Draining
    // afterwards lets work the panel had queued come to its end before the members go.
    ~PanelFixture() {
        onMain([&] { panel.reset(); });
        executor.runUntilIdle();
    }
    // Hides the base fixture's `make`: these tests use the recorder and build no other
    // coordinator. A test must call this before it touches `panel`.
    void make(AnnouncementItem item, bool presented) {
        KORVELAnnouncementDetailPanelModel::Services services;
        services.makeImage = [](const std::string& bytes) -> std::shared_ptr<const AnnouncementDisplayImage> {
            if (bytes == "thumb:bad") return nullptr;
            return std::make_shared<Picture>(bytes);
        };
        services.openLink = [this](const std::string& url) { opened.push_back(url); };
        services.thumbnail = [](std::filesystem::path file, AnnouncementMedia) -> Task<std::string> { co_return "thumb:" + file.string(); };
        onMain([&] { panel = std::make_unique<KORVELAnnouncementDetailPanelModel>(*recorder, std::move(item), presented, std::move(services)); });
    }
    template <class F>
    void act(F body) {
        // A step may start tasks. Draining the executor brings each to its end or to an unanswered
        // request, so the state read next is settled.
        onMain(body);
        executor.runUntilIdle();
    }
    void answer(std::size_t request, std::filesystem::path file) { act([&] { recorder->answers.at(request).succeed(std::move(file)); }); }
    void refuse(std::size_t request) { act([&] { recorder->answers.at(request).fail(AnnouncementClientError::invalidResponse()); }); }
    AnnouncementDetailMedia shown() {
        return onMain([&] { return panel->displayedMedia(); });
    }
    std::string shownPicture() {
        const AnnouncementDetailMedia now = shown();
        // Anything but an image gives an empty string, so a wrong state shows up as a failed
        // comparison. The cast below holds because `makeImage` above creates nothing but Picture
        // objects.
        if (now.kind != Kind::image) return "";
        return static_cast<const Picture&>(*now.image).bytes;
    }
};

// The last argument is the progress: none while nothing loads, 0.0 once a load has started. Tests
// tell the two states apart by it.
const AnnouncementDetailMedia unloadedImage = AnnouncementDetailMedia::placeholder("image", "Alt /media/i.png", std::nullopt);
const AnnouncementDetailMedia loadingImage = AnnouncementDetailMedia::placeholder("image", "Alt /media/i.png", 0.0);

}  // namespace

TEST(KORVELAnnouncementDetailPanelModel, WithoutMediaItShowsNoneAndNeverAsksForAFile) {
    PanelFixture f;
    f.make(itemWith(std::nullopt), true);
    // `appeared` records the item as shown and read even without media, while both loaders return
    // without a request.
    f.act([&] {
        f.panel->appeared();
        f.panel->loadImage();
        f.panel->loadVideo();
    });
    EXPECT_EQ(f.shown(), AnnouncementDetailMedia::none());
    EXPECT_EQ(f.recorder->calls, (std::vector<std::string>{"markShown a#1", "setRead a#1 true"}));
}

TEST(KORVELAnnouncementDetailPanelModel, AHiddenWindowRecordsNothingUntilItShowsThenShownReadAndTheImageInOrder) {
    PanelFixture f;
    f.make(itemWith(media("/media/i.png")), false);
    // While the window is hidden, neither appearing nor an explicit load reaches the coordinator,
    // and the placeholder shows no progress.
    f.act([&] {
        f.panel->appeared();
        f.panel->loadImage();
    });
    EXPECT_TRUE(f.recorder->calls.empty());
    EXPECT_EQ(f.shown(), unloadedImage);

    // Presenting the window makes up for what was held back: shown, then read, then the image
    // request, with no further call from the test.
    f.act([&] { f.panel->setPresented(true); });
    EXPECT_EQ(f.recorder->calls, (std::vector<std::string>{"markShown a#1", "setRead a#1 true", "mediaURL /media/i.png"}));
    EXPECT_EQ(f.shown(), loadingImage);
    f.answer(0, "/cache/i.png");
    EXPECT_EQ(f.shownPicture(), "thumb:/cache/i.png");
    EXPECT_FALSE(f.onMain([&] { return f.panel->isLoading(); }));
    // Once an image shows, neither loader starts anything, not even the video's.
    f.act([&] {
        f.panel->loadImage();
        f.panel->loadVideo();
    });
    EXPECT_EQ(f.recorder->mediaRequests(), 1);
}

TEST(KORVELAnnouncementDetailPanelModel, ACancelledOrStaleLoadNeverShowsFailedOrItsLateResult) {
    struct Case {
        const char* name;
        // Called inside `act`, hence on the main executor, while request 0 is still unanswered.
        std::function<void(PanelFixture&)> interrupt;
    };
    const std::vector<Case> cases{
        {"the window hidden", [](PanelFixture& f) { f.panel->setPresented(false); }},
        {"the media cache cleared", [](PanelFixture& f) { f.recorder->mediaGeneration.set(f.recorder->mediaGeneration() + 1); }},
        {"the panel gone", [](PanelFixture& f) { f.panel->disappeared(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each interruption runs with a late success and with a late refusal, since either could
        // wrongly reach the display: the first as a picture, the second as `failed`.
        for (const bool answerLate : {true, false}) {
            PanelFixture f;
            f.make(itemWith(media("/media/i.png")), true);
            f.act([&] { f.panel->appeared(); });
            ASSERT_EQ(f.shown(), loadingImage);
            f.act([&] { c.interrupt(f); });
            // The interruption itself takes the panel back to the idle placeholder; it does not
            // wait for the request to end.
            EXPECT_EQ(f.shown(), unloadedImage);
            if (answerLate) {
                f.answer(0, "/cache/i.png");
            } else {
                f.refuse(0);
            }
            EXPECT_EQ(f.shown(), unloadedImage);
            EXPECT_FALSE(f.onMain([&] { return f.panel->isLoading(); }));
        }
    }
}

TEST(KORVELAnnouncementDetailPanelModel, AClearedCacheReturnsAShownImageToItsPlaceholderUntilAskedAgain) {
    PanelFixture f;
    f.make(itemWith(media("/media/i.png")), true);
    f.act([&] { f.panel->appeared(); });
    f.answer(0, "/cache/i.png");
    ASSERT_EQ(f.shownPicture(), "thumb:/cache/i.png");
    // A new generation means the cached files are gone. The picture is dropped, but no reload
    // starts by itself: the request count stays at 1 until `loadImage` is called.
    f.act([&] { f.recorder->mediaGeneration.set(1); });
    EXPECT_EQ(f.shown(), unloadedImage);
    EXPECT_EQ(f.recorder->mediaRequests(), 1);
    f.act([&] { f.panel->loadImage(); });
    EXPECT_EQ(f.recorder->mediaRequests(), 2);
    f.answer(1, "/cache/i2.png");
    EXPECT_EQ(f.shownPicture(), "thumb:/cache/i2.png");
}

TEST(KORVELAnnouncementDetailPanelModel, OneLoadAtATimeAndRetryAfterAFailure) {
    PanelFixture f;
    f.make(itemWith(media("/media/i.png"), media("/media/v.mp4")), true);
    f.act([&] { f.panel->appeared(); });
    // The image request from `appeared` is still open, so both calls are ignored, the one for the
    // other medium too.
    f.act([&] {
        f.panel->loadImage();
        f.panel->loadVideo();
    });
    EXPECT_EQ(f.recorder->mediaRequests(), 1);
    f.refuse(0);
    EXPECT_EQ(f.shown(), AnnouncementDetailMedia::failed());

    // Retry; bytes that are no picture fail as well.
    f.act([&] { f.panel->loadImage(); });
    EXPECT_EQ(f.shown(), loadingImage);
    // The request succeeds this time, but the file "bad" gets the thumbnail "thumb:bad", for which
    // `makeImage` returns null.
    f.answer(1, "bad");
    EXPECT_EQ(f.shown(), AnnouncementDetailMedia::failed());

    // From `failed` the video may load too.
    f.act([&] { f.panel->loadVideo(); });
    EXPECT_EQ(f.shown(), AnnouncementDetailMedia::placeholder("video", "Alt /media/v.mp4", 0.0));
    // Request 2: the refused image was 0 and its retry 1. A video is shown by its file path,
    // without passing through a thumbnail.
    f.answer(2, "/cache/v.mp4");
    EXPECT_EQ(f.shown(), AnnouncementDetailMedia::video("/cache/v.mp4"));
    EXPECT_EQ(f.recorder->calls.back(), "mediaURL /media/v.mp4");
}

TEST(KORVELAnnouncementDetailPanelModel, AVideoOnlyItemOffersTheVideoPlaceholderAndLoadsNothingByItself) {
    PanelFixture f;
    f.make(itemWith(std::nullopt, media("/media/v.mp4")), true);
    // Unlike an image, a video is not fetched when the panel appears; it stays at a placeholder
    // without progress.
    f.act([&] { f.panel->appeared(); });
    EXPECT_EQ(f.shown(), AnnouncementDetailMedia::placeholder("video", "Alt /media/v.mp4", std::nullopt));
    EXPECT_EQ(f.recorder->mediaRequests(), 0);
    f.act([&] { f.panel->toggleSuppressed(true); });
    EXPECT_EQ(f.recorder->calls.back(), "setSuppressed a#1 true");
}

TEST(KORVELAnnouncementDetailPanelModel, LinksOpenOnlyAsHTTPSWithAHostAndNoUserInformation) {
    const struct {
        const char* url;
        std::optional<std::string> opened;
    } cases[] = {
        {"https://h/x", "https://h/x"},
        {"HTTPS://h/x", "https://h/x"},
        {"https://H.example/a?b=1#c", "https://h.example/a?b=1#c"},
        {"http://h/x", std::nullopt},
        {"https://u@h/x", std::nullopt},
        {"https://u:p@h/x", std::nullopt},
        {"https:///x", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"", std::nullopt},
    };
    PanelFixture f;
    f.make(itemWith(std::nullopt), true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Links add up in `opened`, so it is emptied to let each case see its own result.
        f.opened.clear();
        f.act([&] { f.panel->openLink(c.url); });
        EXPECT_EQ(f.opened, c.opened ? std::vector<std::string>{*c.opened} : std::vector<std::string>{});
    }
}

}  // namespace korvel::test
