/*
 * Checks reading of regular files with an upper bound on their size. The first test goes through
 * files at, below and above the bound and through things that are not regular files, each with its
 * own error kind; the second inspects the flags of an opened descriptor.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KORVELPlatform/RegularFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;

namespace {

using Kind = RegularFileError::Kind;

// The ASSERT macros return from the function on failure, so this has to return void.
void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(RegularFile, ReadsAFileUpToItsBoundAndRefusesEverythingElseWithoutWaiting) {
    test::TemporaryFolder folder;
    writeBytes(folder / "exact", "12345678");
    EXPECT_EQ(readBoundedRegularFile(folder / "exact", 8), "12345678");
    EXPECT_EQ(readBoundedRegularFile(folder / "exact", 9), "12345678");

    // One byte over, as a sparse file: refused from its size, nothing read.
    {
        const int fd = ::open((folder / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
        // Extending an empty file with ftruncate sets its size to 64 MiB + 1 without storing the
        // data, just one byte over the bound used below.
        ASSERT_EQ(::ftruncate(fd, (64ll << 20) + 1), 0);
        ::close(fd);
    }
    // Opening a FIFO for reading normally waits for a writer, and there is none here; a blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "folder");
    struct Case {
        const char* name;
        std::uint64_t bound;
        Kind kind;
    };
    for (const Case& c : {Case{"exact", 7, Kind::tooLarge}, Case{"sparse", 64ull << 20, Kind::tooLarge},
                          Case{"fifo", 1024, Kind::notRegularFile}, Case{"folder", 1024, Kind::notRegularFile},
                          Case{"absent", 1024, Kind::missing}}) {
        SCOPED_TRACE(c.name);
        const auto error = test::thrownError<RegularFileError>([&] { readBoundedRegularFile(folder / c.name, c.bound); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
    }
    // This variant reports through -1 and errno instead of an exception.
    EXPECT_EQ(openRegularFileForReading(folder / "fifo"), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(RegularFile, AnOpenedFileReadsBlockingAsUsual) {
    test::TemporaryFolder folder;
    writeBytes(folder / "file", "abc");
    const FileDescriptor fd = openRegularFile(folder / "file");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Non-blocking mode may serve to open a path without waiting, but it must not remain on the
    // descriptor handed out.
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    // The descriptor must not leak into programs started later.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
