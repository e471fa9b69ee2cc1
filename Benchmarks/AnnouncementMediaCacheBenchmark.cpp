// A cache hit of a 50 MiB announcement video (the bounded read of the cached file and its SHA-256)
// next to SHA-256 of the same bytes already in memory, in the same run. Aim: ratio <= 1.3.
// Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "KORVELAnnouncements/AnnouncementStateStorage.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace {

using Clock = std::chrono::steady_clock;
// 50 × 1024 × 1024 bytes, so the cache hit and the hash in memory are timed over the same length.
constexpr std::size_t videoBytes = 52428800;
constexpr int rounds = 7;

double milliseconds(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Serves the one video, once.
struct VideoFetcher final : korvel::AnnouncementMediaFetching {
    std::string video;
    korvel::Task<korvel::AnnouncementMediaFetchResult> fetch(std::string, std::int64_t) override {
        // The video is copied into the result, not moved out: main hashes fetcher->video again in
        // each round, and an emptied string would give another digest.
        co_return korvel::AnnouncementMediaFetchResult{video, "video/mp4", std::string("news.example")};
    }
};

// Starts the lookup, lets the executor run until nothing is queued, and then takes the outcome, so
// one call covers a whole request.
std::filesystem::path request(korvel::TestExecutor& executor, korvel::AnnouncementStateStorage& storage, const korvel::AnnouncementMedia& media) {
    auto outcome = korvel::start(executor, storage.verifiedMedia(media, 0, true));
    executor.runUntilIdle();
    return outcome.wait();
}

}  // namespace

int main() {
    korvel::test::TemporaryFolder folder;
    auto fetcher = std::make_shared<VideoFetcher>();
    fetcher->video.resize(videoBytes);
    // A cheap repeatable pattern: the product is shifted down 13 bits and its low byte kept. Index
    // 0 gives 0; index 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
    for (std::size_t i = 0; i < videoBytes; ++i) fetcher->video[i] = static_cast<char>(i * 2654435761u >> 13);
    const std::string digest = korvel::SHA256::hex(fetcher->video);
    const korvel::AnnouncementMedia media{"/media/" + digest + ".mp4", "video/mp4", static_cast<std::int64_t>(videoBytes), digest, std::nullopt};

    korvel::TestExecutor executor;
    korvel::AnnouncementStateStorage storage(executor, folder.path() / "Root" / "Announcements", korvel::AnnouncementVerifier{},
                                             korvel::AnnouncementFeedEndpoint{"https://news.example"}, fetcher);
    (void)request(executor, storage, media);  // downloads and caches it; the rest are hits

    // Larger than a real timing, so the first round replaces it.
    double hit = 1e300;
    double memory = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto hitStart = Clock::now();
        (void)request(executor, storage, media);
        // The smallest time is kept because other work on the machine can add to a round but not
        // shorten it.
        hit = std::min(hit, milliseconds(hitStart));
        const auto memoryStart = Clock::now();
        // Comparing the digest uses the hash's result; a mismatch ends the run with status 1
        // before figures are printed.
        if (korvel::SHA256::hex(fetcher->video) != digest) return 1;
        memory = std::min(memory, milliseconds(memoryStart));
    }
    std::printf("cache hit of 50 MiB:        %.1f ms (best of %d)\n", hit, rounds);
    std::printf("SHA-256 of 50 MiB in memory: %.1f ms (best of %d)\n", memory, rounds);
    std::printf("ratio: %.2f (aim <= 1.3)\n", hit / memory);
    return 0;
}
