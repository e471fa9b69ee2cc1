/*
 * Drives the media side of AnnouncementStateStorage through verifiedMedia, clearMedia, stop and
 * reset. Work moves only when a test runs the executor, and a gated fetcher holds each download
 * until the test opens it, so overlapping requests and cancellations happen in a fixed order.
 * Outcomes are turned into short texts, which lets a path, an error, a cancellation and an
 * undecided request be compared alike. The eviction tests reuse that fixture with files placed by
 * hand. The last suite swaps in the real fetcher and a loopback TLS server, so it has to poll
 * against the clock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "AnnouncementStateStorageSupport.h"
#include "KORVELAnnouncementsFixtures/AnnouncementGatedMediaFetcher.h"
#include "KORVELAnnouncements/AnnouncementMediaError.h"
#include "KORVELAnnouncements/URLSessionMediaFetcher.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::GatedFetcher;

// Holds no NUL, so the string built from the literal keeps all 20 bytes.
const std::string body = "\x89PNG\r\n\x1a\n image bytes";

// Path, length and digest all come from the same bytes, so the record agrees with a fetch of those
// bytes until a test alters one of them.
AnnouncementMedia mediaOf(const std::string& bytes, const std::string& extension = ".png", const std::string& type = "image/png") {
    const std::string digest = SHA256::hex(bytes);
    return AnnouncementMedia{"/media/" + digest + extension, type, static_cast<std::int64_t>(bytes.size()), digest, std::nullopt};
}

// lstat looks at the entry itself and not at a link's target. The mask drops the file type and
// keeps the permission bits together with setuid, setgid and sticky. When lstat fails, the zeroed
// status makes the result 0.
mode_t permissions(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// What a request ended with: its path's file name, or its error.
std::string outcomeText(const OneShot<fs::path>& outcome) {
    // Tested before wait(), so a request still in flight becomes a value that a test can expect.
    if (!outcome.isDecided()) return "<waiting>";
    try {
        return outcome.wait().filename().string();
    } catch (const CancellationError&) {
        return "<cancelled>";
    } catch (const Error& error) {
        // Exceptions outside these two types are not turned into text and leave the function.
        return error.description();
    }
}

// Builds a storage whose executor stands still between calls. The fetcher is shared with the
// storage, so a test can change the answer, the failure or the gate after construction and read
// the counters afterwards.
class AnnouncementMediaCacheTests : public ::testing::Test {
protected:
    AnnouncementMediaCacheTests() {
        // The final host equals the endpoint's host and the type equals mediaOf's default, so an
        // unchanged answer is accepted for mediaOf(body).
        fetcher->answer = {body, "image/png", std::string("news.example")};
        storage = std::make_unique<AnnouncementStateStorage>(executor, folder(), AnnouncementVerifier{},
                                                             AnnouncementFeedEndpoint{"https://news.example"}, fetcher);
    }

    fs::path folder() const { return temporary.path() / "Root" / "Announcements"; }
    fs::path cache() const { return folder() / "MediaCache"; }

    // Returns once the executor is idle, not once the request has ended: with the gate closed, a
    // request that needs a download comes back undecided. A hit or a refusal is already decided
    // here.
    OneShot<fs::path> request(const AnnouncementMedia& media, std::int64_t epoch = 0, bool allowsNetwork = true, std::stop_token token = {}) {
        auto outcome = start(executor, storage->verifiedMedia(media, epoch, allowsNetwork), std::move(token));
        executor.runUntilIdle();
        return outcome;
    }
    // A request answered at once.
    std::string fetched(const AnnouncementMedia& media, std::int64_t epoch = 0, bool allowsNetwork = true) {
        // The gate is lifted for this one request and closed again afterwards, so later calls of
        // request() can still be caught in the middle of a download.
        fetcher->gated = false;
        const std::string text = outcomeText(request(media, epoch, allowsNetwork));
        fetcher->gated = true;
        return text;
    }
    void run(Task<void> task) { test::runToEnd(executor, std::move(task)); }
    // Opening the gate is not enough by itself: the executor must run again before the storage can
    // check the bytes, store them and decide the waiting outcomes.
    void open() {
        fetcher->open();
        executor.runUntilIdle();
    }
    std::vector<std::string> cached() const {
        std::vector<std::string> names;
        // directory_iterator throws on a missing folder, and the folder is missing before the
        // first download and after remove_all.
        if (!fs::exists(cache())) return names;
        for (const auto& entry : fs::directory_iterator(cache())) names.push_back(entry.path().filename().string());
        // Directory order is unspecified. The eviction tests also pass this list to binary_search,
        // which needs it sorted.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are destroyed in reverse order, so the storage goes first, while the executor, the
    // fetcher and the folder it was given still exist.
    test::TemporaryFolder temporary;
    TestExecutor executor;
    std::shared_ptr<GatedFetcher> fetcher = std::make_shared<GatedFetcher>();
    std::unique_ptr<AnnouncementStateStorage> storage;
};

TEST_F(AnnouncementMediaCacheTests, ConcurrentRequestsShareOneFetchAndOneFile) {
    const AnnouncementMedia media = mediaOf(body);
    const auto first = request(media);
    // Arrives while the first download is held at the gate, so it has to join that download: the
    // file does not exist yet and cannot answer it.
    const auto second = request(media);
    EXPECT_EQ(fetcher->requests, 1);
    EXPECT_EQ(fetcher->urls.at(0), "https://news.example" + media.path);
    EXPECT_EQ(outcomeText(first), "<waiting>");
    open();
    EXPECT_EQ(first.wait(), second.wait());
    EXPECT_EQ(first.wait(), cache() / (media.sha256 + ".png"));
    EXPECT_EQ(test::readFile(first.wait()), body);
    EXPECT_EQ(permissions(first.wait()), 0600);
    EXPECT_EQ(permissions(cache()), 0700);

    // A hit fetches nothing.
    EXPECT_EQ(fetched(media), media.sha256 + ".png");
    EXPECT_EQ(fetcher->requests, 1);
}

TEST_F(AnnouncementMediaCacheTests, RaisingTheEpochVoidsDownloadsAndALowerOneChangesNothing) {
    const AnnouncementMedia media = mediaOf(body);
    const auto stale = request(media, 0);
    // Raises the epoch from 0 to 1 while an epoch 0 download is held, which both cancels the fetch
    // and ends its waiter.
    run(storage->clearMedia(1));
    EXPECT_EQ(fetcher->cancelled, 1);
    EXPECT_EQ(outcomeText(stale), "<cancelled>");
    EXPECT_EQ(outcomeText(request(media, 0)), "<cancelled>") << "the old epoch is refused before it starts";

    // The refused epoch 0 request never reached the fetcher, so this is the second fetch and not
    // the third.
    const auto current = request(media, 1);
    EXPECT_EQ(fetcher->requests, 2) << "a new epoch downloads under a key of its own";
    // 0 is below the current epoch 1, so the running download must survive: the cancel count stays
    // at 1 and the request still ends with its file.
    run(storage->clearMedia(0));
    EXPECT_EQ(fetcher->cancelled, 1);
    open();
    EXPECT_EQ(outcomeText(current), media.sha256 + ".png");
}

TEST_F(AnnouncementMediaCacheTests, AStoppedStorageRefusesMediaUntilAReset) {
    const AnnouncementMedia media = mediaOf(body);
    const auto running = request(media, 0);
    // The stop carries epoch 1, and the next request also uses 1, so that request is refused
    // because the storage is stopped and not because its epoch is old.
    run(storage->stop(1));
    EXPECT_EQ(fetcher->cancelled, 1);
    EXPECT_EQ(outcomeText(running), "<cancelled>");
    EXPECT_EQ(fetched(media, 1), "<cancelled>");
    // Ignored while stopped: the epoch stays 1.
    run(storage->clearMedia(5));
    // Had the clear with 5 taken effect, a request for epoch 1 would now be too old and the next
    // expectation would fail.
    run(storage->reset(1));
    EXPECT_EQ(fetched(media, 1), media.sha256 + ".png");
    // Raising the epoch also empties the folder, so the request for epoch 2 has to download the
    // file again.
    run(storage->clearMedia(2));
    EXPECT_TRUE(cached().empty());
    EXPECT_EQ(fetched(media, 2), media.sha256 + ".png");
}

TEST_F(AnnouncementMediaCacheTests, AChangedCachedFileIsFetchedAgainOnlyWhenTheNetworkIsAllowed) {
    const AnnouncementMedia media = mediaOf(body);
    ASSERT_EQ(fetched(media), media.sha256 + ".png");
    const fs::path file = cache() / (media.sha256 + ".png");
    std::string changed = body;
    // Flips the lowest bit of one byte, turning 'G' into 'F'. The size stays the same, so the
    // length cannot reveal the change and the content has to be checked.
    changed[3] ^= 1;
    test::writeFile(file, changed);

    EXPECT_EQ(fetched(media, 0, false), "Announcement downloads are unavailable until the first-run agreement is complete.");
    // The refusal leaves the altered file where it is; it is replaced only by the later request
    // that may use the network.
    EXPECT_EQ(test::readFile(file), changed);
    EXPECT_EQ(fetched(media), media.sha256 + ".png");
    // One fetch for the first copy and one for the replacement; the request without network added
    // none.
    EXPECT_EQ(fetcher->requests, 2);
    EXPECT_EQ(test::readFile(file), body);
}

TEST_F(AnnouncementMediaCacheTests, RefusesResponsesThatDoNotMatchTheSignedMedia) {
    const std::string invalid = "The announcement service returned an invalid response.";
    struct Case {
        std::string name;
        // Gets the record and the fetcher's own answer by reference, so a case can spoil either
        // side or both.
        std::function<void(AnnouncementMedia&, AnnouncementMediaFetchResult&)> change;
        std::string expected;
    };
    // An empty expected text means the media is accepted. Type comparison ignores letter case,
    // parameters and surrounding blanks or tabs, yet a line break is refused. A missing final host
    // is refused here, whereas AnnouncementMediaLoader accepts one.
    const std::vector<Case> cases = {
        {"no media URL", [](auto& m, auto&) { m.path = "/elsewhere/" + m.sha256 + ".png"; }, invalid},
        {"another final host", [](auto&, auto& r) { r.finalHost = "evil.example"; }, invalid},
        {"no final host", [](auto&, auto& r) { r.finalHost.reset(); }, invalid},
        {"another type", [](auto&, auto& r) { r.contentType = "image/jpeg"; }, invalid},
        {"no type", [](auto&, auto& r) { r.contentType = ";;"; }, invalid},
        {"type with a line break", [](auto&, auto& r) { r.contentType = "image/png\n"; }, invalid},
        {"one byte short", [](auto&, auto& r) { r.data.pop_back(); }, invalid},
        {"wrong digest", [](auto&, auto& r) { r.data[0] ^= 1; }, invalid},
        {"type in capitals with parameters", [](auto&, auto& r) { r.contentType = "IMAGE/PNG; charset=x"; }, ""},
        {"declared type in capitals", [](auto& m, auto& r) {
             // Both sides differ in case from "image/png", so the declared type has to be
             // normalised as well as the served one.
             m.mimeType = "Image/PNG";
             r.contentType = " image/png\t";
         }, ""},
    };
    for (const auto& c : cases) {
        // Every case but the first asks for the same path and digest. A file kept from an accepted
        // case would answer the next one as a hit, and its changed answer would never be looked
        // at.
        fs::remove_all(cache());
        AnnouncementMedia media = mediaOf(body);
        fetcher->answer = {body, "image/png", std::string("news.example")};
        c.change(media, fetcher->answer);
        EXPECT_EQ(fetched(media), c.expected.empty() ? media.sha256 + ".png" : c.expected) << c.name;
        // A refused response must leave nothing behind, not even a partial file.
        if (!c.expected.empty()) {
            EXPECT_TRUE(cached().empty()) << c.name;
        }
    }
}

TEST_F(AnnouncementMediaCacheTests, AFetcherErrorReachesEveryWaiterUnchanged) {
    const AnnouncementMedia media = mediaOf(body);
    // The numbers only make the error recognisable: 20 declared against 99 served. The fetcher
    // throws it without serving any bytes, so equality at the end shows that the storage passed it
    // on as it was.
    const AnnouncementMediaError error = AnnouncementMediaError::lengthMismatch(media.byteLength, 99);
    fetcher->failure = std::make_exception_ptr(error);
    const auto first = request(media);
    const auto second = request(media);
    open();
    // Both requests joined the same fetch, so each outcome has to rethrow the error on its own.
    for (const auto* outcome : {&first, &second}) {
        try {
            outcome->wait();
            ADD_FAILURE() << "a path despite the fetcher's error";
        } catch (const AnnouncementMediaError& thrown) {
            EXPECT_EQ(thrown, error);
        }
    }
    EXPECT_EQ(fetcher->requests, 1);
    // The entry left with its waiters: the next request fetches anew.
    fetcher->failure = nullptr;
    EXPECT_EQ(fetched(media), media.sha256 + ".png");
}

// A download belongs to all its waiters. One that stops early is answered with a cancellation even
// though the download succeeds, and the fetch itself is cancelled only when no waiter is left.
TEST_F(AnnouncementMediaCacheTests, ACancelledWaiterLeavesAndTheLastOneCancelsTheDownload) {
    const AnnouncementMedia media = mediaOf(body);
    std::stop_source leaving;
    const auto cancelled = request(media, 0, true, leaving.get_token());
    const auto staying = request(media);
    leaving.request_stop();
    // The stop request has to be given a chance to act before the cancel count is read, or a count
    // of 0 would prove nothing.
    executor.runUntilIdle();
    EXPECT_EQ(fetcher->cancelled, 0) << "others still wait";
    EXPECT_EQ(outcomeText(cancelled), "<waiting>") << "a cancelled waiter still waits for the download's end";
    open();
    EXPECT_EQ(outcomeText(staying), media.sha256 + ".png");
    EXPECT_EQ(outcomeText(cancelled), "<cancelled>");

    // Without this the next request would be a hit on the stored file, and there would be no
    // download to cancel.
    fs::remove_all(cache());
    std::stop_source alone;
    const auto only = request(media, 0, true, alone.get_token());
    alone.request_stop();
    executor.runUntilIdle();
    EXPECT_EQ(fetcher->cancelled, 1);
    EXPECT_EQ(outcomeText(only), "<cancelled>");
    EXPECT_TRUE(cached().empty());
}

TEST_F(AnnouncementMediaCacheTests, NamesTheFileByDigestAndLowerCasedExtension) {
    const AnnouncementMedia bare = mediaOf(body, "");
    // The dot is written even when the path has no extension, so the name ends in a bare dot.
    EXPECT_EQ(fetched(bare), bare.sha256 + ".");
    // The added byte changes the digest, so this is a second media item and not a hit on the first
    // file.
    const AnnouncementMedia upper = mediaOf(body + "!", ".PNG");
    fetcher->answer.data = body + "!";
    EXPECT_EQ(fetched(upper), upper.sha256 + ".png");
}

// Fills the cache with files of chosen size and age. They bypass the storage, so their names are
// not digests and it meets them only when it scans the folder to make room.
class AnnouncementMediaEvictionTests : public AnnouncementMediaCacheTests {
protected:
    // A file of `size` bytes (sparse: nothing is written) modified at `second`.
    void place(const std::string& name, std::uintmax_t size, int second) const {
        test::writeFile(cache() / name, "");
        fs::resize_file(cache() / name, size);
        // Must come last, because writing and resizing both set the modification time to the
        // present. The seconds count from the file clock's own epoch, so they give the placed
        // files an order and not a calendar date.
        fs::last_write_time(cache() / name, fs::file_time_type(std::chrono::seconds(1700000000 + second)));
    }
    // Leaves out one name, so the room kept for the new file can be checked apart from the file
    // itself.
    std::uintmax_t totalOfOthers(const std::string& except) const {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::directory_iterator(cache())) {
            if (entry.path().filename() != except) total += entry.file_size();
        }
        return total;
    }
};

TEST_F(AnnouncementMediaEvictionTests, KeepsAtMost256FilesRemovingTheOldestFirst) {
    // The first two names get the seconds 500 and 499 and the others their index. Name order and
    // age order therefore differ, and removal by name would take f1000 where removal by age takes
    // f1002.
    for (int index = 0; index < 256; ++index) place("f" + std::to_string(1000 + index), 1, index < 2 ? 500 - index : index);
    const AnnouncementMedia media = mediaOf(body);
    ASSERT_EQ(fetched(media), media.sha256 + ".png");
    const std::vector<std::string> names = cached();
    // 256 placed files and the new one make 257, so exactly one has to go.
    EXPECT_EQ(names.size(), 256u);
    // f1002 and f1003 were written first (seconds 2 and 3).
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "f1002"));
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "f1003"));
    // First by name but newest among the placed files, so it must stay.
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "f1000"));
}

TEST_F(AnnouncementMediaEvictionTests, KeepsTheOthersWithinTheBytesLeftForTheNewFile) {
    constexpr std::uintmax_t mebibyte = 1048576;
    // 199 files of 1 MiB stay below the limit of 256 files, so only the byte total can force a
    // removal.
    for (int index = 0; index < 199; ++index) place("f" + std::to_string(1000 + index), mebibyte, index);
    // Real bytes are needed here, unlike in place(), because the download is checked against its
    // digest.
    const std::string large(2 * mebibyte, 'v');
    const AnnouncementMedia media = mediaOf(large, ".mp4", "video/mp4");
    fetcher->answer = {large, "video/mp4", std::string("news.example")};
    ASSERT_EQ(fetched(media), media.sha256 + ".mp4");
    EXPECT_LE(totalOfOthers(media.sha256 + ".mp4"), 198 * mebibyte);
    // Together with the 2 MiB of the new file this makes 200 MiB. Equality shows that one file was
    // enough and that no second one was removed.
    EXPECT_EQ(totalOfOthers(media.sha256 + ".mp4"), 198 * mebibyte);
    EXPECT_FALSE(fs::exists(cache() / "f1000"));
}

// Age counts from when a file was stored, so media that is shown often gains no protection from
// eviction.
TEST_F(AnnouncementMediaEvictionTests, ACacheHitDoesNotRefreshTheFilesTime) {
    const AnnouncementMedia media = mediaOf(body);
    ASSERT_EQ(fetched(media), media.sha256 + ".png");
    const fs::path file = cache() / (media.sha256 + ".png");
    const auto old = fs::file_time_type(std::chrono::seconds(1600000000));
    fs::last_write_time(file, old);
    // Served from the file, which must keep the old time; a renewed download would have written a
    // new file.
    ASSERT_EQ(fetched(media), media.sha256 + ".png");
    EXPECT_EQ(fs::last_write_time(file), old);
}

TEST_F(AnnouncementMediaEvictionTests, ASubfolderInTheCacheRefusesDownloadsButNotHits) {
    const AnnouncementMedia hit = mediaOf(body);
    ASSERT_EQ(fetched(hit), hit.sha256 + ".png");
    // With the stored hit this makes 257 files, so a further download would have to evict some of
    // them.
    for (int index = 0; index < 256; ++index) place("f" + std::to_string(1000 + index), 1, index);
    // An entry that is not a file makes the storage refuse to evict at all, so it does not delete
    // from a folder whose content it does not recognise.
    fs::create_directory(cache() / "folder");
    const AnnouncementMedia other = mediaOf("other");
    // The answer fits the media exactly, which leaves the state of the folder as the only reason
    // to refuse.
    fetcher->answer = {"other", "image/png", std::string("news.example")};
    EXPECT_EQ(fetched(other), "Saved announcement data could not be verified. Please contact support; existing files were preserved.");
    // One hit, 256 placed files and the folder: 258 entries, all still there.
    EXPECT_EQ(cached().size(), 258u) << "nothing evicted";
    EXPECT_EQ(fetched(hit), hit.sha256 + ".png");
}

// ---- The real media fetcher against a loopback HTTPS server ----

class AnnouncementMediaCacheNetworkTests : public ::testing::Test {
protected:
    AnnouncementMediaCacheNetworkTests() {
        const std::string base = server.url("");
        // Media paths begin with a slash and are appended to the endpoint, so a trailing slash of
        // the base address is cut off to avoid a double one.
        storage = std::make_unique<AnnouncementStateStorage>(executor, temporary.path() / "Root" / "Announcements", AnnouncementVerifier{},
                                                             AnnouncementFeedEndpoint{base.substr(0, base.size() - (base.ends_with("/") ? 1 : 0))},
                                                             fetcher);
    }

    // Runs the executor until `outcome` is decided (at most 30 s).
    void settle(const OneShot<fs::path>& outcome) {
        // The real fetcher ends in its own time, so an idle executor does not mean a decided
        // outcome. The loop alternates between running the executor and sleeping briefly, and the
        // deadline turns a hang into a failure.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!outcome.isDecided()) {
            executor.runUntilIdle();
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the request did not end in time");
            std::this_thread::sleep_for(1ms);
        }
        // Lets work that was queued along with the decision finish before the test looks at files
        // or counters.
        executor.runUntilIdle();
    }
    // The same polling as settle(), without a deadline. The final wait() rethrows an error of the
    // task.
    void run(Task<void> task) {
        auto outcome = start(executor, std::move(task));
        while (!outcome.isDecided()) {
            executor.runUntilIdle();
            std::this_thread::sleep_for(1ms);
        }
        outcome.wait();
    }

    // Declaration order matters: the certificate is written into the folder, the server is started
    // with it, and the fetcher is given the same certificate file.
    test::TemporaryFolder temporary;
    test::LoopbackHTTPServer::TLS tls = test::makeLoopbackCertificate(temporary.path());
    test::LoopbackHTTPServer server{tls};
    std::shared_ptr<URLSessionMediaFetcher> fetcher =
        std::make_shared<URLSessionMediaFetcher>(60s, URLSessionMediaFetcher::Options{tls.certificateFile});
    TestExecutor executor;
    std::unique_ptr<AnnouncementStateStorage> storage;
};

TEST_F(AnnouncementMediaCacheNetworkTests, CachesAVerifiedDownloadAndPassesTheFetchersLimitOn) {
    // Exactly 5 MiB, or 5242880 bytes, the number that the refused case below declares.
    const std::string image(5 * 1048576, 'i');
    const AnnouncementMedia media = mediaOf(image);
    test::LoopbackResponse response;
    response.headers = {{"Content-Type", "image/png"}};
    response.body = image;
    server.route(media.path, response);
    auto outcome = start(executor, storage->verifiedMedia(media, 0, true));
    settle(outcome);
    ASSERT_EQ(outcomeText(outcome), media.sha256 + ".png");
    EXPECT_EQ(SHA256::hex(test::readFile(outcome.wait())), media.sha256);
    EXPECT_EQ(permissions(outcome.wait()), 0600);
    EXPECT_EQ(permissions(outcome.wait().parent_path()), 0700);

    const std::string longer = image + "i";
    AnnouncementMedia declared = mediaOf(longer);
    // The digest and the path still fit the longer body, so the declared length, one byte too
    // small, is the only thing wrong.
    declared.byteLength = 5242880;
    response.body = longer;
    server.route(declared.path, response);
    auto refused = start(executor, storage->verifiedMedia(declared, 0, true));
    settle(refused);
    // This is the fetcher's own message with both lengths, not the storage's general text about an
    // invalid response.
    EXPECT_EQ(outcomeText(refused), "served 5242881 bytes, manifest declares 5242880");
}

TEST_F(AnnouncementMediaCacheNetworkTests, ClearingTheCacheEndsAStalledDownloadAtOnce) {
    const std::string image(4096, 's');
    const AnnouncementMedia media = mediaOf(image);
    test::LoopbackResponse response;
    response.headers = {{"Content-Type", "image/png"}};
    response.body = image;
    // The server stops after 100 of the 4096 bytes, so the download cannot end by itself during
    // the test.
    response.holdAt = 100;
    server.route(media.path, response);
    auto outcome = start(executor, storage->verifiedMedia(media, 0, true));
    // The executor has to keep running while the test waits, since it carries the request to the
    // point where the server holds it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!server.waitUntilHeld(media.path, 1ms) && std::chrono::steady_clock::now() < until) executor.runUntilIdle();
    ASSERT_TRUE(server.waitUntilHeld(media.path, 0ms));
    run(storage->clearMedia(1));
    settle(outcome);
    EXPECT_EQ(outcomeText(outcome), "<cancelled>");
    // The server notices the closed connection a little later than the client's cancellation, so
    // the count is polled.
    const auto closedBy = std::chrono::steady_clock::now() + 10s;
    while (server.peerCloses() == 0 && std::chrono::steady_clock::now() < closedBy) std::this_thread::sleep_for(1ms);
    // The connection is really dropped, and not left open behind a request that only looks
    // cancelled.
    EXPECT_EQ(server.peerCloses(), 1u);
}

}  // namespace
}  // namespace korvel
