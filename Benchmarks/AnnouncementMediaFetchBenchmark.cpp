// A 50 MiB media body over loopback HTTPS, fetched through URLSessionMediaFetcher, next to the
// same URL read by the libcurl engine into a sink that discards every chunk, in the same run.
// Aim: ratio <= 1.15. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "KORVELAnnouncements/URLSessionMediaFetcher.h"
#include "KORVELNetworking/HTTPTransferEngine.h"
#include "KORVELNetworking/HTTPTransferError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "MachineLoad.h"

namespace {

using Clock = std::chrono::steady_clock;
// 50 × 1,048,576 bytes. The file written in main has exactly this length, and the same number is
// passed to both readers.
constexpr std::int64_t bodyBytes = 52428800;

double milliseconds(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The floor: the engine's chunks counted and dropped.
korvel::Task<std::int64_t> discard(korvel::HTTPTransferEngine& engine, std::string url, std::filesystem::path caFile) {
    // The engine is held by reference across suspensions, so the caller must keep it alive until
    // the task ends; main does so by waiting. The url and caFile are taken by value and live in
    // the coroutine's frame.
    korvel::HTTPTransferRequest request;
    request.url = std::move(url);
    request.protocols = "https";
    // The server's certificate is made for this run, so its file is named here as the CA to check
    // it against.
    request.caFile = std::move(caFile);
    // Asks for a new connection in each round, rather than one left over from the round before.
    request.freshConnection = true;
    auto prepared = engine.prepare(std::move(request), bodyBytes);
    // The transfer has to be set going before its head is awaited; nothing else in this coroutine
    // starts it.
    engine.start(prepared.transfer);
    co_await prepared.head;
    // Each chunk is released as soon as its size is added, so the body is never gathered in memory
    // here.
    std::int64_t count = 0;
    while (auto chunk = co_await prepared.chunks.next()) count += static_cast<std::int64_t>(chunk->size());
    co_return count;
}

// The fetcher as its caller uses it: the body handed over, not copied out of a shared outcome.
korvel::Task<std::int64_t> fetched(korvel::URLSessionMediaFetcher& fetcher, std::string url) {
    const korvel::AnnouncementMediaFetchResult result = co_await fetcher.fetch(std::move(url), bodyBytes);
    co_return static_cast<std::int64_t>(result.data.size());
}

}  // namespace

int main() {
    korvel::test::TemporaryFolder folder;
    const auto tls = korvel::test::makeLoopbackCertificate(folder.path());
    const auto bodyFile = folder / "body.bin";
    {
        // The inner scope closes the stream, which flushes the file to its full length before the
        // server is asked for it.
        std::ofstream out(bodyFile, std::ios::binary);
        const std::string block(1048576, 'm');
        // 50 blocks of 1 MiB; the loop stops when written reaches 52,428,800.
        for (std::int64_t written = 0; written < bodyBytes; written += static_cast<std::int64_t>(block.size())) out << block;
    }
    korvel::test::LoopbackHTTPServer server(tls);
    korvel::test::LoopbackResponse media;
    media.headers = {{"Content-Type", "video/mp4"}};
    media.bodyFile = bodyFile;
    server.route("/media/big.mp4", media);
    const std::string url = server.url("/media/big.mp4");

    korvel::URLSessionMediaFetcher fetcher(std::chrono::seconds(60), korvel::URLSessionMediaFetcher::Options{tls.certificateFile});
    korvel::HTTPTransferEngine engine(korvel::HTTPTransferEngine::Options{std::nullopt, std::nullopt, &korvel::HTTPTransferError::make});
    // One worker runs both coroutines in turn while main blocks in wait().
    korvel::ThreadPool pool(1);

    constexpr int rounds = 21;
    double floor = 1e300;
    double fetcherTime = 1e300;
    // Both reads happen in every round, so a change in the machine's load during the run can reach
    // both minimums.
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        const std::int64_t discarded = korvel::start(pool, discard(engine, url, tls.certificateFile)).wait();
        floor = std::min(floor, milliseconds(start));
        start = Clock::now();
        const std::int64_t kept = korvel::start(pool, fetched(fetcher, url)).wait();
        fetcherTime = std::min(fetcherTime, milliseconds(start));
        // A short read would look fast, so both counts must match the body before the round may
        // stand.
        if (discarded != bodyBytes || kept != bodyBytes) {
            std::printf("a read came short: %lld and %lld bytes\n", static_cast<long long>(discarded), static_cast<long long>(kept));
            return 1;
        }
    }
    // The ratio divides the two minimums, which may come from different rounds: 46 ms over 40 ms
    // would print 1.150.
    std::printf("50 MiB over loopback HTTPS, best of %d: engine into a discarding sink %.1f ms, URLSessionMediaFetcher %.1f ms, ratio %.3f (aim <= 1.15); load average %s\n",
                rounds, floor, fetcherTime, fetcherTime / floor, korvel::benchmarks::loadAverage().c_str());
    return 0;
}
