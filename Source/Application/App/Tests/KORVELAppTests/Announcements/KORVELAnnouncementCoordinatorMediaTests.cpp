/*
 * Exercises a coordinator's media requests, cache clears, stop and factory reset against real
 * files and a fetcher whose answers wait behind a gate. A test publishes a signed feed, begins
 * requests or clears on the fixture's executor, then opens the gate or changes the storage and
 * reads the outcomes once the executor has gone idle. The closed gate keeps a download in flight,
 * so that a cancel, a clear or a stop can land in the middle of it. Finished requests are reduced
 * to short texts, which the expectations compare.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "Announcements/AnnouncementCoordinatorFixture.h"
#include "KORVELAnnouncementsFixtures/AnnouncementGatedMediaFetcher.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Coordinator;
using test::CoordinatorFixture;
using test::feedItem;

// A hex escape takes in every hex digit that follows it. Here `\x89` ends at the `P` and `\x1a` at
// the space, so other text placed directly behind either one could change the bytes.
const std::string imageBytes = "\x89PNG\r\n\x1a\n image bytes";
// These texts are compared word for word with what the coordinator reports, so a change of wording
// there has to be made here as well.
const std::string invalidCache = "Saved announcement data could not be verified. Please contact support; existing files were preserved.";
const std::string mediaCleared = "Downloaded images and videos were removed. Announcement history is unchanged.";
const std::string clearFailed = "The announcement media cache could not be cleared. Please check storage permissions.";

// The digest goes into both the path and the hash field, so different bytes also get a different
// path. A cached file carries the last part of that path as its name: the digest followed by
// `.png`.
AnnouncementMedia mediaOf(const std::string& bytes) {
    const std::string digest = SHA256::hex(bytes);
    return AnnouncementMedia{"/media/" + digest + ".png", "image/png", static_cast<std::int64_t>(bytes.size()), digest, std::nullopt};
}

// The alternative text is not written to the feed. That agrees with `mediaOf`, which leaves it
// empty, so the media read back from the feed matches the value a test asks for.
JSON itemWithImage(const std::string& id, const AnnouncementMedia& media) {
    JSON item = feedItem(id);
    item["image"] = {{"path", media.path}, {"mimeType", media.mimeType}, {"byteLength", media.byteLength}, {"sha256", media.sha256}};
    return item;
}

// What a request ended with: its file's name, or its error.
template <class T>
std::string outcomeText(const OneShot<T>& outcome) {
    // Asked first, so that a request still held at the gate is reported as such and not waited
    // for.
    if (!outcome.isDecided()) return "<waiting>";
    try {
        // Has to be decided at compile time: a `std::monostate` result has no `filename()`, so an
        // ordinary `if` would not compile for clears.
        if constexpr (std::is_same_v<T, fs::path>) {
            return outcome.wait().filename().string();
        } else {
            (void)outcome.wait();
            // The result is fetched above although its value is not used, because fetching it is
            // what throws a stored error into the handlers below.
            return "<done>";
        }
    } catch (const CancellationError&) {
        return "<cancelled>";
    } catch (const Error& error) {
        return error.description();
    }
}

// A coordinator whose media downloads wait at the fetcher's gate, with a verified feed whose one
// item shows `image`.
struct MediaFixture : CoordinatorFixture {
    // Shared with the coordinator's configuration, so a test can open the gate and read the
    // counters while the coordinator uses the same fetcher.
    std::shared_ptr<test::GatedFetcher> fetcher = std::make_shared<test::GatedFetcher>();
    AnnouncementMedia image = mediaOf(imageBytes);
    // The last revision published. `publish` raises it before use, so the feeds are numbered 1, 2
    // and so on.
    std::int64_t revision = 0;

    // An empty `storage` keeps the directory the base fixture configured. The coordinator is made
    // last, once the configuration holds the gated fetcher.
    explicit MediaFixture(fs::path storage = {}) {
        fetcher->answer = {imageBytes, "image/png", std::string("feed.example")};
        Coordinator::Configuration c = configuration();
        c.mediaFetcher = fetcher;
        if (!storage.empty()) c.storageDirectory = storage;
        make(std::move(c));
    }

    fs::path cache() const { return coordinator->storageDirectory() / "MediaCache"; }

    // Publishes one item per image, named `news-0`, `news-1` and so on, and has the coordinator
    // fetch the feed. Each call needs a higher revision, since the feed guard refuses a lower one
    // and also the same one with other content.
    void publish(const std::vector<AnnouncementMedia>& images) {
        JSON items = JSON::array();
        for (std::size_t i = 0; i < images.size(); ++i) items.push_back(itemWithImage("news-" + std::to_string(i), images[i]));
        feed->answers.push_back(signedFeed(++revision, std::move(items)));
        clock = clock.addingSeconds(31);
        // A fatal failure leaves only this helper; the calling test goes on after it.
        ASSERT_EQ(checkNow().kind, Coordinator::CheckOutcome::Kind::updated);
    }
    // The default token belongs to no stop source, so such a request cannot be stopped by its
    // caller.
    OneShot<fs::path> request(const AnnouncementMedia& media, std::stop_token token = {}) { return begin(coordinator->mediaURL(media), std::move(token)); }
    OneShot<std::monostate> clear() { return begin(coordinator->clearMediaCache()); }
    std::size_t mediaTasks() {
        return onMain([&] { return coordinator->mediaTaskCount(); });
    }
};

TEST(KORVELAnnouncementCoordinatorMedia, MediaOutsideTheCurrentFeedIsRefusedWithoutAStorageCall) {
    struct Case {
        const char* name;
        // Brings the fixture into the state of the case and returns the media to ask for.
        std::function<AnnouncementMedia(MediaFixture&)> arrange;
    };
    const std::vector<Case> cases = {
        {"no verified feed", [](MediaFixture& f) { return f.image; }},
        {"a different alternative text",
         [](MediaFixture& f) {
             f.publish({f.image});
             AnnouncementMedia described = f.image;
             // Path, type, length and hash still equal those of the published image, so the text
             // alone causes the refusal.
             described.altText = "A chart";
             return described;
         }},
        {"the image of an older feed",
         [](MediaFixture& f) {
             f.publish({f.image});
             // Revision 2 replaces revision 1, and the first image is no longer in the current
             // feed although it was once verified.
             f.publish({mediaOf("other image bytes")});
             return f.image;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaFixture f;
        const AnnouncementMedia media = c.arrange(f);
        EXPECT_EQ(outcomeText(f.request(media)), "<cancelled>");
        // Each case has a fresh fixture, so zero requests and a missing cache folder show that the
        // refusal came before any download or storage work.
        EXPECT_EQ(f.fetcher->requests, 0);
        EXPECT_FALSE(fs::exists(f.cache()));
    }
}

TEST(KORVELAnnouncementCoordinatorMedia, ConcurrentRequestsShareOneDownloadAndLeaveNoTasksBehind) {
    MediaFixture f;
    f.publish({f.image});
    const auto first = f.request(f.image);
    const auto second = f.request(f.image);
    // The gate is still closed, so both callers are waiting: each has a task of its own, but they
    // share a single fetch.
    EXPECT_EQ(f.mediaTasks(), 2u);
    EXPECT_EQ(f.fetcher->requests, 1);
    f.fetcher->open();
    f.executor.runUntilIdle();
    EXPECT_EQ(f.mediaTasks(), 0u);
    ASSERT_TRUE(first.isDecided() && second.isDecided());
    EXPECT_EQ(first.wait(), second.wait());
    EXPECT_EQ(test::readFile(first.wait()), imageBytes);
}

TEST(KORVELAnnouncementCoordinatorMedia, ACancelledCallerCancelsItsDownload) {
    MediaFixture f;
    f.publish({f.image});
    std::stop_source caller;
    const auto request = f.request(f.image, caller.get_token());
    ASSERT_EQ(f.mediaTasks(), 1u);
    // `request_stop` runs the registered stop callbacks on the thread that calls it, hence the
    // call from the main executor.
    f.onMain([&] { caller.request_stop(); });
    f.executor.runUntilIdle();
    EXPECT_EQ(outcomeText(request), "<cancelled>");
    EXPECT_EQ(f.fetcher->cancelled, 1);
    EXPECT_EQ(f.mediaTasks(), 0u);
    EXPECT_FALSE(fs::exists(f.cache() / fs::path(f.image.path).filename()));
}

TEST(KORVELAnnouncementCoordinatorMedia, AClearEndsRunningRequestsAndHoldsBackNewOnesUntilItIsDone) {
    MediaFixture f;
    f.publish({f.image});
    const auto running = f.request(f.image);
    const std::int64_t generation = f.onMain([&] { return f.coordinator->mediaGeneration(); });
    (void)f.clear();
    // The gate opens only after the clear has begun. The bytes that arrive late must neither reach
    // the old request nor bring the cache folder back.
    f.fetcher->open();
    f.executor.runUntilIdle();
    EXPECT_NE(outcomeText(running), "<waiting>");
    // Which error ends the request is left open; it only may not hang or deliver the file.
    EXPECT_NE(outcomeText(running), fs::path(f.image.path).filename().string());
    EXPECT_FALSE(fs::exists(f.cache()));
    EXPECT_EQ(f.onMain([&] { return f.coordinator->mediaGeneration(); }), generation + 1);
    EXPECT_EQ(f.statusMessage(), mediaCleared);

    // Begun while a clear runs: it waits for the clear and goes on under the new epoch.
    f.fetcher->gated = false;
    // The request is started before the executor is run to idle, so it meets a clear that has not
    // finished.
    auto clearing = start(f.executor, f.coordinator->clearMediaCache());
    auto waiting = start(f.executor, f.coordinator->mediaURL(f.image));
    f.executor.runUntilIdle();
    EXPECT_EQ(outcomeText(clearing), "<done>");
    EXPECT_EQ(outcomeText(waiting), fs::path(f.image.path).filename().string());

    // After a failed clear the request fails with the clear's error.
    fs::remove_all(f.cache());
    fs::create_directories(f.folder / "elsewhere");
    // The request above filled the cache again, so the folder had to be removed first:
    // `create_directory_symlink` throws when something already stands at its path.
    fs::create_directory_symlink(f.folder / "elsewhere", f.cache());
    clearing = start(f.executor, f.coordinator->clearMediaCache());
    waiting = start(f.executor, f.coordinator->mediaURL(f.image));
    f.executor.runUntilIdle();
    // The caller of a failed clear gets no error. The failure shows in the persistence message and
    // in the request that waited for the clear.
    EXPECT_EQ(outcomeText(clearing), "<done>");
    EXPECT_EQ(outcomeText(waiting), invalidCache);
    EXPECT_EQ(f.onMain([&] { return f.coordinator->persistenceMessage(); }), clearFailed);
}

TEST(KORVELAnnouncementCoordinatorMedia, OfOverlappingClearsOnlyTheLastReports) {
    MediaFixture f;
    f.publish({f.image});
    // Reads the status the moment the first clear ends.
    auto firstThenStatus = [&]() -> Task<std::string> {
        // The coroutine reaches `f` through the closure, which must outlive it. That is why the
        // lambda is a named local and not a temporary called on the spot.
        Task<void> clearing = f.coordinator->clearMediaCache();
        co_await std::move(clearing);
        co_return f.coordinator->statusMessage();
    };
    auto first = start(f.executor, firstThenStatus());
    auto second = start(f.executor, f.coordinator->clearMediaCache());
    f.executor.runUntilIdle();
    ASSERT_TRUE(first.isDecided() && second.isDecided());
    // When the first clear ends, the second has already taken its place, so the success text must
    // not be there yet.
    EXPECT_NE(first.wait(), mediaCleared);
    EXPECT_EQ(f.statusMessage(), mediaCleared);
    EXPECT_FALSE(f.onMain([&] { return f.coordinator->persistenceMessage(); }).has_value());
}

TEST(KORVELAnnouncementCoordinatorQuit, StoppingEndsMediaAccessAndClearsButNotQueuedWrites) {
    MediaFixture f;
    f.publish({f.image});
    const auto running = f.request(f.image);
    const int savedBefore = *f.savedWrites;
    // Counts the saves on disk the moment the wait ends.
    auto savesWhenFinished = [&]() -> Task<int> {
        Task<void> waiting = f.coordinator->finishPendingWrites();
        co_await std::move(waiting);
        co_return *f.savedWrites;
    };
    auto finished = f.onMain([&] {
        // Marking, stopping and waiting happen in one turn on the main executor, so the write is
        // still queued when the stop arrives.
        f.coordinator->markShown(f.coordinator->manifest()->items.front().identity);
        f.coordinator->cancelScheduledWork();
        f.coordinator->cancelScheduledWork();
        return start(f.executor, savesWhenFinished());
    });
    f.executor.runUntilIdle();
    // The coordinator is new, so a value of 1 means that two stops raised the generation only
    // once.
    EXPECT_EQ(f.onMain([&] { return f.coordinator->mediaGeneration(); }), 1);
    ASSERT_TRUE(finished.isDecided());
    // Exactly one more save: the queued mark was still written, and the wait did not end before
    // it.
    EXPECT_EQ(finished.wait(), savedBefore + 1);
    EXPECT_EQ(outcomeText(running), "<cancelled>");
    EXPECT_EQ(f.mediaTasks(), 0u);

    EXPECT_EQ(outcomeText(f.request(f.image)), "<cancelled>");
    EXPECT_EQ(outcomeText(f.clear()), "<done>");
    // After a stop a clear ends without an error but does nothing: the generation stays, and the
    // status does not claim that media was removed.
    EXPECT_EQ(f.onMain([&] { return f.coordinator->mediaGeneration(); }), 1);
    EXPECT_NE(f.statusMessage(), mediaCleared);
    // With nothing queued the wait ends at once.
    EXPECT_EQ(outcomeText(f.begin(f.coordinator->finishPendingWrites())), "<done>");
}

TEST(KORVELAnnouncementCoordinatorReset, AResetErasesEverythingAndStartsNoCheck) {
    MediaFixture f;
    f.publish({f.image});
    f.fetcher->gated = false;
    ASSERT_NE(outcomeText(f.request(f.image)), "<cancelled>");
    f.onMain([&] {
        // Turns the preference off and stops the coordinator, so that the values expected after
        // the reset are not simply those from before it.
        f.coordinator->automaticChecksEnabled.set(false);
        f.coordinator->cancelScheduledWork();
    });
    const std::size_t fetches = f.feed->requests.size();

    auto first = start(f.executor, f.coordinator->resetForFactoryResetAndWait());
    auto second = start(f.executor, f.coordinator->resetForFactoryResetAndWait());
    f.executor.runUntilIdle();
    // A reset begun while another runs is turned away with an error; the first one carries on.
    EXPECT_EQ(outcomeText(second), "The announcement operation was cancelled.");
    EXPECT_EQ(outcomeText(first), "<done>");

    EXPECT_FALSE(fs::exists(f.directory()));
    f.onMain([&] {
        EXPECT_TRUE(f.coordinator->history().records.empty());
        EXPECT_FALSE(f.coordinator->manifest().has_value());
        EXPECT_FALSE(f.coordinator->isStopped());
        EXPECT_TRUE(f.coordinator->automaticChecksEnabled());
    });
    EXPECT_EQ(f.defaults->boolean(Coordinator::automaticChecksKey), std::optional<bool>(true));
    // Assigning the preference can schedule a start-up check that fetches within five seconds. Ten
    // seconds without a fetch show that restoring the preference scheduled none.
    f.executor.advance(10s);
    f.executor.runUntilIdle();
    EXPECT_EQ(f.feed->requests.size(), fetches);
    EXPECT_FALSE(fs::exists(f.directory()));
}

TEST(KORVELAnnouncementCoordinatorReset, AFailedStorageResetKeepsTheStateInMemory) {
    // Declared before the fixture, so it is destroyed after the coordinator that stores its files
    // inside.
    test::TemporaryFolder outer;
    MediaFixture f(outer / "root" / "Announcements");
    f.publish({f.image});
    // The old path still leads to the same files, but now through a symbolic link in a parent
    // folder, and the reset refuses to work through it.
    fs::rename(outer / "root", outer / "real");
    fs::create_directory_symlink(outer / "real", outer / "root");

    EXPECT_EQ(outcomeText(f.begin(f.coordinator->resetForFactoryResetAndWait())), invalidCache);
    f.onMain([&] {
        EXPECT_FALSE(f.coordinator->history().records.empty());
        EXPECT_TRUE(f.coordinator->manifest().has_value());
    });
    // Looked up under the real folder: the refused reset must not have deleted anything behind the
    // link.
    EXPECT_TRUE(fs::exists(outer / "real" / "Announcements" / "NewsState.json"));
    // No longer resetting: another attempt meets the same storage error, not a running reset.
    EXPECT_EQ(outcomeText(f.begin(f.coordinator->resetForFactoryResetAndWait())), invalidCache);
}

}  // namespace
}  // namespace korvel
