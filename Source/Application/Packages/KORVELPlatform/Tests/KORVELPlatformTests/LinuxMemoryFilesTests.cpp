/*
 * Feeds made-up proc and cgroup files to the Linux memory readers. Both cgroup tests lay out a
 * small tree in a temporary folder, let findCgroupMemoryController locate the controller below
 * that root, and hand the result to readCgroupMemoryLimit. The meminfo test parses text directly,
 * without files.
 */
#include <gtest/gtest.h>

#include "KORVELPlatform/LinuxMemoryFiles.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
namespace fs = std::filesystem;

TEST(LinuxMemoryFiles, FindsAMountPointWithEscapedCharacters) {
    test::TemporaryFolder root;
    // mountinfo writes a space in a path as octal \040, so the mount point matches the folder on
    // disk only once it is decoded.
    test::writeFile(root / "proc/self/mountinfo",
                    "36 32 0:33 / /sys/fs/my\\040cgroups rw,relatime shared:12 master:1 - cgroup cgroup rw,memory\n");
    test::writeFile(root / "proc/self/cgroup", "4:memory:/a\n");
    // 64 KiB pages make v1's "no limit" a little smaller than with 4 KiB pages.
    test::writeFile(root / "sys/fs/my cgroups/a/memory.stat", "hierarchical_memory_limit 9223372036854710272\n");
    const auto controller = findCgroupMemoryController(root.path());
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->version, CgroupMemoryVersion::v1);
    EXPECT_EQ(controller->directory, root.path() / "sys/fs/my cgroups/a");
    const auto limit = readCgroupMemoryLimit(*controller, true);
    ASSERT_TRUE(limit);
    EXPECT_FALSE(limit.value().limitBytes);
    EXPECT_FALSE(limit.value().headroomBytes);
}

TEST(LinuxMemoryFiles, HeadroomIsFlooredAtZero) {
    test::TemporaryFolder root;
    test::writeFile(root / "proc/self/mountinfo", "30 22 0:26 / /cg rw - cgroup2 cgroup2 rw\n");
    test::writeFile(root / "proc/self/cgroup", "0::/job\n");
    test::writeFile(root / "cg/cgroup.controllers", "memory\n");
    test::writeFile(root / "cg/job/memory.max", "1000\n");
    test::writeFile(root / "cg/job/memory.high", "900\n");
    test::writeFile(root / "cg/job/memory.current", "2000\n");
    test::writeFile(root / "cg/job/memory.stat", "inactive_file 100\n");
    const auto controller = findCgroupMemoryController(root.path());
    ASSERT_TRUE(controller);
    const auto limit = readCgroupMemoryLimit(*controller, true);
    ASSERT_TRUE(limit);
    // The lower of the two limits counts: min(1000, 900) = 900.
    EXPECT_EQ(limit.value().limitBytes, 900u);
    // Even with the 100 inactive bytes taken off, usage is 1900; an unsigned 900 - 1900 would wrap
    // to a huge headroom.
    EXPECT_EQ(limit.value().headroomBytes, 0u);

    // A limit that is neither a number nor a known word fails the whole reading instead of passing
    // as unlimited.
    test::writeFile(root / "cg/job/memory.max", "lots\n");
    EXPECT_FALSE(readCgroupMemoryLimit(*controller, false));
}

TEST(LinuxMemoryFiles, MemInfoFields) {
    const auto info = parseMemInfo("MemTotal:       16384 kB\nMemFree: 1 kB\nHugePages_Total:       0\nMemAvailable: x kB\n");
    EXPECT_EQ(info.memTotalKiB, 16384u);
    // The malformed value leaves its field empty, yet its line still counts towards the four.
    EXPECT_FALSE(info.memAvailableKiB);
    EXPECT_EQ(info.fieldCount, 4u);
}
