/*
 * Runs hashExistingFile on a strand and checks its digest, its cancellation and its errors. Every
 * test relies on the hash giving up the strand between chunks: a job posted right after the start
 * gets a turn while the hash is under way, and uses it to look at the outcome, request a stop or
 * swap the file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stop_token>
#include <string>

#include "KORVELCore/Attachments/KORVELBoundedFileHashSession.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "LocalModels/ManagedModelInstaller.h"

namespace korvel {
namespace {

// 64 MiB, or 67,108,864 bytes, so that the hash still has work left when the posted job gets its
// turn. With a tiny file it could be finished by then.
constexpr std::size_t fileBytes = 64u << 20;

// The same seed gives the same bytes, and the tests use different seeds where contents must
// differ. The state wraps at 32 bits, and the top eight are used because the low bits of such a
// generator repeat after short periods.
std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

class ManagedModelHashingTests : public ::testing::Test {
protected:
    // Order matters here: the strand is built on the pool and staging on the folder, and members
    // are destroyed in reverse, so the strand goes before its pool.
    ThreadPool pool{2};
    Strand strand{pool};
    test::TemporaryFolder folder;
    std::filesystem::path staging = folder / "staging";
};

TEST_F(ManagedModelHashingTests, HashesTheWholeFileWhileOtherJobsOfItsStrandGetTheirTurn) {
    const std::string bytes = patterned(fileBytes, 7);
    test::writeFile(staging / "sub/model.bin", bytes);

    auto outcome = start(strand, ManagedModelInstaller::hashExistingFile(staging, "sub/model.bin"));
    std::atomic<bool> jobSawHashRunning = false;
    // The pool has two threads, but jobs of one strand take turns, so this one can find the
    // outcome undecided only if the hash gives way before its end.
    strand.post([&] { jobSawHashRunning = !outcome.isDecided(); });

    EXPECT_EQ(outcome.wait(), SHA256::hex(bytes));
    EXPECT_TRUE(jobSawHashRunning);
}

TEST_F(ManagedModelHashingTests, AStopEndsTheHashBeforeItsNextChunk) {
    test::writeFile(staging / "model.bin", patterned(fileBytes, 3));
    std::stop_source stop;
    auto outcome = start(strand, ManagedModelInstaller::hashExistingFile(staging, "model.bin"), stop.get_token());
    // Runs when the hash first gives way, long before its end.
    strand.post([&] { stop.request_stop(); });
    EXPECT_TRUE(test::thrownError<CancellationError>([&] { outcome.wait(); }));

    // Already stopped: nothing is opened, so even a missing file ends in cancellation.
    auto early = start(strand, ManagedModelInstaller::hashExistingFile(staging, "missing.bin"), stop.get_token());
    EXPECT_TRUE(test::thrownError<CancellationError>([&] { early.wait(); }));
}

TEST_F(ManagedModelHashingTests, AFileReplacedDuringTheHashFailsWithTheSessionsError) {
    test::writeFile(staging / "model.bin", patterned(fileBytes, 5));
    // The replacement has the same length and other contents, so comparing sizes alone would not
    // notice the swap.
    test::writeFile(folder / "replacement.bin", patterned(fileBytes, 6));
    auto outcome = start(strand, ManagedModelInstaller::hashExistingFile(staging, "model.bin"));
    strand.post([&] { std::filesystem::rename(folder / "replacement.bin", staging / "model.bin"); });
    const auto error = test::thrownError<KORVELBoundedFileHashError>([&] { outcome.wait(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KORVELBoundedFileHashError::Case::fileChanged);

    // The link leads to a complete regular file, yet the hash must refuse it on opening, with
    // openFailed and not fileChanged.
    std::filesystem::create_symlink(staging / "model.bin", staging / "link.bin");
    auto linked = start(strand, ManagedModelInstaller::hashExistingFile(staging, "link.bin"));
    const auto refused = test::thrownError<KORVELBoundedFileHashError>([&] { linked.wait(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), KORVELBoundedFileHashError::Case::openFailed);
}

}  // namespace
}  // namespace korvel
