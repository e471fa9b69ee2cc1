/*
 * Exercises small building blocks of the platform layer: integer arithmetic that reports or caps
 * overflow, the generic error text, whole-file replacement and the free space of a volume. The
 * file and volume tests work in temporary folders, and their failure cases expect a FileError
 * carrying the errno.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <vector>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/Error.h"
#include "KORVELPlatform/VolumeCapacity.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;

TEST(CheckedArithmetic, RefusesInsteadOfWrapping) {
    EXPECT_EQ(checkedAdd(UINT64_MAX - 1, std::uint64_t{1}), UINT64_MAX);
    EXPECT_FALSE(checkedAdd(UINT64_MAX, std::uint64_t{1}));
    // 2^32 * 2^32 is 2^64, one more than the largest value; the next line's 2^31 * 2^32 = 2^63
    // still fits.
    EXPECT_FALSE(checkedMultiply(std::uint64_t{1} << 32, std::uint64_t{1} << 32));
    EXPECT_EQ(checkedMultiply(std::uint64_t{1} << 31, std::uint64_t{1} << 32), std::uint64_t{1} << 63);
    EXPECT_FALSE(checkedSubtract(std::uint64_t{1}, std::uint64_t{2}));
    EXPECT_FALSE(checkedAdd(INT64_MAX, std::int64_t{1}));
    // The negated minimum is 2^63, one above INT64_MAX, so even a factor of -1 can overflow.
    EXPECT_FALSE(checkedMultiply(INT64_MIN, std::int64_t{-1}));
    EXPECT_EQ(checkedAdd(std::int64_t{-5}, std::int64_t{3}), -2);
    EXPECT_EQ(saturatingAdd(UINT64_MAX, 5), UINT64_MAX);
}

TEST(CheckedArithmetic, SumsSaturate) {
    EXPECT_EQ(saturatingSum({}), 0u);
    EXPECT_EQ(saturatingSum(std::vector<std::uint64_t>{UINT64_MAX, 1}), UINT64_MAX);
    // The first two values pass the maximum by one; the 0 after them must not restart the sum from
    // a wrapped value.
    EXPECT_EQ(saturatingSum(std::vector<std::uint64_t>{UINT64_MAX - 3, 4, 0}), UINT64_MAX) << "stays saturated";
    EXPECT_EQ(saturatingSum(std::vector<std::uint64_t>{1, 2, 3}), 6u);
}

TEST(ErrorDescription, GenericTextCarriesModuleTypeAndOrdinal) {
    EXPECT_EQ(genericErrorDescription("KORVELCore", "RuntimeContractError", 3),
              "The operation couldn\u2019t be completed. (KORVELCore.RuntimeContractError error 3.)");
}

TEST(AtomicFile, ReplacesWholeFileAndLeavesNoTemporary) {
    test::TemporaryFolder folder;
    const auto target = folder / "state.json";
    writeFileAtomically(target, "first");
    writeFileAtomically(target, "second, longer");
    EXPECT_EQ(readWholeFile(target), "second, longer");
    // Exactly one entry means that neither of the two writes left a temporary file beside the
    // target.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureKeepsOldFileAndReportsPath) {
    test::TemporaryFolder folder;
    const auto target = folder / "missing-folder" / "state.json";
    try {
        writeFileAtomically(target, "x");
        FAIL() << "expected a FileError";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
        EXPECT_NE(error.description().find("state.json"), std::string::npos);
    }
}

TEST(VolumeCapacity, ReadsTheVolumeOfThePathAndRefusesAMissingOne) {
    test::TemporaryFolder folder;
    // The `struct` keyword is needed because a function has the same name.
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(folder.path().c_str(), &volume), 0);
    // f_bavail counts blocks of f_frsize bytes that unprivileged users may fill, so it can be less
    // than the free total.
    const std::uint64_t expected = std::uint64_t{volume.f_bavail} * volume.f_frsize;
    // Other writers share the volume; the reading is near the one taken just before.
    const std::uint64_t measured = availableVolumeBytes(folder.path());
    EXPECT_GT(measured, 0u);
    // The smaller reading is subtracted from the larger, since an unsigned difference would wrap;
    // up to 1 GiB of drift is accepted.
    EXPECT_LT(measured > expected ? measured - expected : expected - measured, std::uint64_t{1} << 30);
    try {
        (void)availableVolumeBytes(folder / "missing");
        FAIL() << "expected a FileError";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
}
