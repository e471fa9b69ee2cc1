/*
 * Checks the verifier that compares a managed file with an expected size and SHA-256 digest, and
 * the callbacks it makes on the way. Bad expectations are refused before the file is opened or any
 * callback runs. During reading the callbacks receive byte counts, and a yield follows every 16
 * MiB. An exception from a callback or a requested stop ends the verification, and errors from the
 * hash session keep their own type.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Attachments/KORVELManagedMediaVerifier.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using Verifier = KORVELManagedMediaVerifier;
using VerificationError = KORVELManagedMediaVerificationError;

namespace {

// Records the callbacks of one verification. The hooks capture this object by pointer, so it must
// outlive the call they are passed to.
struct Recorder {
    std::vector<std::uint64_t> checks;
    std::vector<std::uint64_t> allocations;
    int yields = 0;

    Verifier::Hooks hooks() {
        return {[this](std::uint64_t bytes) { allocations.push_back(bytes); },
                [this](std::uint64_t bytes) { checks.push_back(bytes); }, [this] { ++yields; }, {}};
    }
};

// Catches only the verifier's own error. A file hash error passes through and would fail the test,
// which keeps the two kinds apart.
std::optional<VerificationError::Case> verificationFailure(const std::function<void()>& action) {
    try {
        action();
    } catch (const VerificationError& error) {
        return error.kind();
    }
    return std::nullopt;
}

}  // namespace

TEST(KORVELManagedMediaVerifier, RefusesBadExpectationsBeforeTouchingAnything) {
    test::TemporaryFolder root;
    const std::string digest = SHA256::hex("data");
    std::string upper = digest;
    upper[5] = 'A';
    struct Case { std::uint64_t bytes; std::string digest; };
    // Zero bytes, a size one above the largest signed 64-bit value, an upper-case digit, a digest
    // of 63 characters, and one of 64 that ends in a space. The named file does not exist, so
    // getting invalidReference shows that these checks run before opening.
    const Case cases[] = {{0, digest}, {1ull << 63, digest}, {4, upper}, {4, digest.substr(1)}, {4, digest.substr(1) + " "}};
    for (const auto& c : cases) {
        Recorder recorder;
        EXPECT_EQ(verificationFailure([&] { Verifier::verify(root.path(), "missing", c.bytes, c.digest, recorder.hooks()); }),
                  VerificationError::Case::invalidReference)
            << c.bytes << " " << c.digest;
        EXPECT_TRUE(recorder.checks.empty());
        EXPECT_TRUE(recorder.allocations.empty());
    }
}

TEST(KORVELManagedMediaVerifier, DrivesCallbacksAndYieldsEverySixteenMebibytes) {
    test::TemporaryFolder root;
    constexpr std::uint64_t mebibyte = 1048576;
    struct Case { std::uint64_t mebibytes; int yields; };
    // The yield comes on reaching the boundary, so exactly 16 MiB already gives one and 32 MiB
    // gives two.
    for (const Case c : {Case{3, 0}, Case{16, 1}, Case{32, 2}}) {
        const std::string content(c.mebibytes * mebibyte, 'v');
        test::writeFile(root / "file.bin", content);
        Recorder recorder;
        const auto identity = Verifier::verify(root.path(), "file.bin", content.size(), SHA256::hex(content), recorder.hooks());
        EXPECT_EQ(identity.sizeBytes, content.size());
        EXPECT_EQ(recorder.yields, c.yields) << c.mebibytes;
        ASSERT_GE(recorder.checks.size(), 3u);
        // Two checks come before any data is read. For 16 MiB the total is 2 + 16 chunks + 1 at
        // the end + 1 for the yield = 20.
        EXPECT_EQ(recorder.checks[0], 0u);
        EXPECT_EQ(recorder.checks[1], 0u);
        // One check per chunk read, the last repeating the full size when the end is found.
        EXPECT_EQ(recorder.checks.size(), 2 + c.mebibytes + 1 + static_cast<std::size_t>(c.yields));
        EXPECT_EQ(recorder.checks.back(), content.size());
        // One allocation check for the run and one more for each yield, so 32 MiB gives 3.
        EXPECT_EQ(recorder.allocations.size(), 1u + static_cast<std::size_t>(c.yields));
    }
}

TEST(KORVELManagedMediaVerifier, MismatchesSizeChangesAndCallbackFailures) {
    test::TemporaryFolder root;
    test::writeFile(root / "f", "content!");
    // Both texts have 8 bytes, so the size passes and only the digest differs.
    EXPECT_EQ(verificationFailure([&] { Verifier::verify(root.path(), "f", 8, SHA256::hex("CONTENT!")); }),
              VerificationError::Case::digestMismatch);
    try {
        Verifier::verify(root.path(), "f", 9, SHA256::hex("content!"));
        FAIL();
    } catch (const KORVELBoundedFileHashError& error) {
        EXPECT_EQ(error.kind(), KORVELBoundedFileHashError::Case::fileChanged);
    }
    // The first two checks come before reading, so the third is the one after the first chunk. Its
    // exception must come out unchanged, and no further check may follow.
    int calls = 0;
    Verifier::Hooks failing;
    failing.checkBetweenChunks = [&](std::uint64_t) {
        if (++calls == 3) throw std::runtime_error("stop here");
    };
    EXPECT_THROW(Verifier::verify(root.path(), "f", 8, SHA256::hex("content!"), failing), std::runtime_error);
    EXPECT_EQ(calls, 3);

    std::stop_source stop;
    // Stopped before the call starts, so the verification must end with a cancellation although
    // file, size and digest all match.
    stop.request_stop();
    Verifier::Hooks cancelled;
    cancelled.stopToken = stop.get_token();
    EXPECT_THROW(Verifier::verify(root.path(), "f", 8, SHA256::hex("content!"), cancelled), CancellationError);
    // The same arguments pass without hooks, so the two failures above came from the callback and
    // the stop token.
    EXPECT_NO_THROW(Verifier::verify(root.path(), "f", 8, SHA256::hex("content!")));
}
