/*
 * Tests AnnouncementMediaLoader on its own, without epochs or shared downloads, using a fetcher
 * that answers at once from a script. Each Fixture has its own folder and its own list of
 * requests, which is how a test tells a cache hit from a download and a refusal before the request
 * from one after it. Failures are compared as whole error values, including the lengths or types
 * they carry.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KORVELAnnouncements/AnnouncementMediaLoader.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;
using Kind = AnnouncementMediaError::Kind;

// Serves one scripted answer and remembers what was asked.
struct ScriptedFetcher final : AnnouncementMediaFetching {
    AnnouncementMediaFetchResult answer;
    // Pairs of the requested address and the byte limit, in the order of the calls.
    std::vector<std::pair<std::string, std::int64_t>> requests;

    Task<AnnouncementMediaFetchResult> fetch(std::string url, std::int64_t maximumBytes) override {
        requests.emplace_back(std::move(url), maximumBytes);
        // Copies the member, so the same answer serves any number of requests.
        co_return answer;
    }
};

const std::string body = "\x89PNG body bytes";

// Path, length and digest are taken from the same bytes, so the record is valid unless a test
// changes it. For the default body the length is 15.
AnnouncementMedia pngMedia(const std::string& bytes = body) {
    const std::string digest = SHA256::hex(bytes);
    return AnnouncementMedia{"/media/" + digest + ".png", "image/png", static_cast<std::int64_t>(bytes.size()), digest, std::nullopt};
}

// A plain struct and not a test fixture class, so one test can build several independent loaders
// and a loop can start each case with an empty cache.
struct Fixture {
    test::TemporaryFolder folder;
    std::shared_ptr<ScriptedFetcher> fetcher = std::make_shared<ScriptedFetcher>();
    // Uses the folder and the fetcher declared above it, so it has to stay below them. The
    // endpoint has a path of its own, which must be kept in front of the media path, and neither
    // cache folder exists yet.
    AnnouncementMediaLoader loader{AnnouncementFeedEndpoint{"https://news.example/base"}, folder / "Cache" / "MediaCache", fetcher};

    // The type differs from the declared "image/png" in case and carries a parameter, so every
    // successful load with this answer also shows that neither matters.
    Fixture() { fetcher->answer = {body, "image/PNG; charset=binary", "news.example"}; }

    // The scripted fetch has nothing to wait for, so one run until idle decides the outcome.
    // wait() then returns the path or throws the load's error.
    fs::path load(const AnnouncementMedia& media) {
        TestExecutor executor;
        auto outcome = start(executor, loader.load(media));
        executor.runUntilIdle();
        return outcome.wait();
    }

    // The error a load throws, or none when it succeeds.
    std::optional<AnnouncementMediaError> loadError(const AnnouncementMedia& media) {
        try {
            load(media);
        } catch (const AnnouncementMediaError& error) {
            return error;
        }
        return std::nullopt;
    }

    // Names come in directory order, unsorted, which is enough for the comparisons here with one
    // name or none.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (!fs::exists(loader.cacheDirectory)) return names;
        for (const auto& entry : fs::directory_iterator(loader.cacheDirectory)) names.push_back(entry.path().filename().string());
        return names;
    }
};

// Keeps the permission bits and drops the file type. A symbolic link would show its own mode,
// because lstat does not follow it.
mode_t modeOf(const fs::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

}  // namespace

TEST(AnnouncementMediaLoader, StoresAVerifiedDownloadPrivatelyUnderItsContentAddress) {
    // Under this mask a file created with 0666 would get 0644 and a folder created with 0777 would
    // get 0755, so the private modes checked below must come from the loader. The mask belongs to
    // the whole process and is put back after the load.
    const ::mode_t previous = ::umask(022);
    Fixture fixture;
    const AnnouncementMedia media = pngMedia();
    const fs::path file = fixture.load(media);
    ::umask(previous);

    EXPECT_EQ(file, fixture.loader.cacheDirectory / (media.sha256 + ".png"));
    EXPECT_EQ(readWholeFile(file), body);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(fixture.loader.cacheDirectory), 0700u);
    EXPECT_EQ(fixture.entries(), std::vector<std::string>{media.sha256 + ".png"});  // no ".*.tmp" left
    ASSERT_EQ(fixture.fetcher->requests.size(), 1u);
    EXPECT_EQ(fixture.fetcher->requests[0].first, "https://news.example/base" + media.path);
    // The signed length is handed to the fetcher as its limit.
    EXPECT_EQ(fixture.fetcher->requests[0].second, media.byteLength);
    EXPECT_EQ(fixture.loader.cachedFile(media), file);

    // A verified copy is used again without a request.
    EXPECT_EQ(fixture.load(media), file);
    EXPECT_EQ(fixture.fetcher->requests.size(), 1u);

    // An absent final host is accepted.
    Fixture noHost;
    noHost.fetcher->answer.finalHost.reset();
    EXPECT_EQ(noHost.loadError(media), std::nullopt);
}

TEST(AnnouncementMediaLoader, RefusesWhatDoesNotMatchTheSignedValuesAndLeavesNoFile) {
    const AnnouncementMedia media = pngMedia();
    AnnouncementMedia otherDigest = media;
    // Digest and path change together, so the path remains valid and the length still fits. Only
    // the hash check can then refuse the body.
    otherDigest.sha256 = SHA256::hex("other bytes");
    otherDigest.path = "/media/" + otherDigest.sha256 + ".png";
    struct Case {
        const char* name;
        AnnouncementMediaFetchResult answer;
        AnnouncementMedia media;
        AnnouncementMediaError error;
    };
    // Each answer breaks one rule and keeps the others. The length case serves 16 bytes where 15
    // are declared.
    const Case cases[] = {
        {"type", {body, "image/jpeg", "news.example"}, media, AnnouncementMediaError::mimeTypeMismatch("image/png", "image/jpeg")},
        {"no type", {body, "", "news.example"}, media, AnnouncementMediaError::mimeTypeMismatch("image/png", "")},
        {"host", {body, "image/png", "evil.example"}, media, AnnouncementMediaError::of(Kind::redirectRejected)},
        {"digest", {body, "image/png", "news.example"}, otherDigest, AnnouncementMediaError::of(Kind::hashMismatch)},
        {"length", {body + "x", "image/png", "news.example"}, media,
         AnnouncementMediaError::lengthMismatch(media.byteLength, media.byteLength + 1)},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that a file left by one case cannot be blamed on the
        // next.
        Fixture fixture;
        fixture.fetcher->answer = c.answer;
        EXPECT_EQ(fixture.loadError(c.media), c.error) << c.name;
        // Lists every entry, so a temporary file left behind would fail the test too.
        EXPECT_EQ(fixture.entries(), std::vector<std::string>{}) << c.name;
    }
}

TEST(AnnouncementMediaLoader, AStaleCopyIsReplacedAndAnUnreadableOneFailsWithoutARequest) {
    Fixture fixture;
    const AnnouncementMedia media = pngMedia();
    fs::create_directories(fixture.loader.cacheDirectory);
    const fs::path file = fixture.loader.cacheDirectory / (media.sha256 + ".png");
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // load reads it.
    std::ofstream(file) << "stale";
    EXPECT_EQ(fixture.load(media), file);
    EXPECT_EQ(readWholeFile(file), body);
    EXPECT_EQ(fixture.fetcher->requests.size(), 1u);

    Fixture folderThere;
    // A folder in the file's place cannot be read. That counts as a failure and not as a missing
    // copy, so the loader does not go on to download.
    fs::create_directories(folderThere.loader.cacheDirectory / (media.sha256 + ".png"));
    EXPECT_THROW(folderThere.load(media), FileError);
    EXPECT_TRUE(folderThere.fetcher->requests.empty());
}

TEST(AnnouncementMediaLoader, OnlyContentAddressedPathsHaveACacheName) {
    const AnnouncementMedia good = pngMedia();
    const std::string digest = good.sha256;
    std::string upper = digest;
    // A capital letter is not lower-case hex, so the name is refused although its length is right.
    upper[0] = 'A';
    const char* const paths[] = {"/media/../../x", "/media/x.png", "/other/x.png", "/media/sub/x.png"};
    std::vector<std::string> refused(std::begin(paths), std::end(paths));
    refused.push_back("/media/" + upper + ".png");
    refused.push_back("/media/" + digest + ".PNG");
    refused.push_back("/media/" + digest + ".exe");
    refused.push_back("/media/" + digest);
    // The last part alone would be a valid name; the segment before it is what makes the path
    // unacceptable.
    refused.push_back("/media/../" + digest + ".png");
    for (const std::string& path : refused) {
        Fixture fixture;
        // Digest, type and length stay correct, so the path alone decides.
        AnnouncementMedia media = good;
        media.path = path;
        // An empty result can mean a refused path or merely a missing file. The load below tells
        // the two apart by its error.
        EXPECT_EQ(fixture.loader.cachedFile(media), std::nullopt) << path;
        EXPECT_EQ(fixture.loadError(media), AnnouncementMediaError::of(Kind::invalidPath)) << path;
        EXPECT_TRUE(fixture.fetcher->requests.empty()) << path;
        // The path is checked before anything is created or requested.
        EXPECT_FALSE(fs::exists(fixture.loader.cacheDirectory)) << path;
    }
    AnnouncementMedia video = good;
    video.path = "/media/" + digest + ".mp4";
    EXPECT_EQ(Fixture().loader.cachedFile(video), std::nullopt);  // a valid name, nothing cached yet
}

TEST(AnnouncementMediaLoader, VerifyDefaultCacheAndClearCache) {
    Fixture fixture;
    const AnnouncementMedia media = pngMedia();
    EXPECT_EQ(fixture.loader.verify(body, media), std::nullopt);
    // One byte less makes both the length and the digest wrong, and the length error is the one
    // reported, so the length is checked first.
    EXPECT_EQ(fixture.loader.verify(body.substr(1), media), AnnouncementMediaError::lengthMismatch(media.byteLength, media.byteLength - 1));
    AnnouncementMedia upperDigest = media;
    // The cast to unsigned char is required, because toupper is undefined for negative values
    // other than EOF.
    for (char& c : upperDigest.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(fixture.loader.verify(body, upperDigest), AnnouncementMediaError::of(Kind::hashMismatch));  // compared exactly

    EXPECT_EQ(AnnouncementMediaLoader::defaultCache("/home/u/.local/share"), "/home/u/.local/share/KORVELTessary/Announcements/MediaCache");

    EXPECT_NO_THROW(fixture.loader.clearCache());  // nothing there
    fixture.load(media);
    fixture.loader.clearCache();
    EXPECT_FALSE(fs::exists(fixture.loader.cacheDirectory));
    // Only the cache folder itself is removed; its parent may hold other data and stays.
    EXPECT_TRUE(fs::exists(fixture.loader.cacheDirectory.parent_path()));
}

}  // namespace korvel
