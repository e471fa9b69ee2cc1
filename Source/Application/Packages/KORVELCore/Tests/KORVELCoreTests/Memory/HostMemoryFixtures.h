#pragma once

// The fixture roots of host memory reading: each a folder laid out like "/" with the /proc and
// /sys/fs/cgroup files of one cgroup layout.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvel::test {

inline std::filesystem::path hostMemoryFixture(const std::string& layout) {
    // CTest names the source tree; a test binary started by hand finds the folder beside this file.
    if (const char* source = std::getenv("KORVEL_TEST_SOURCE_DIR")) {
        return std::filesystem::path(source) /
               "Source/Application/Packages/KORVELCore/Tests/KORVELCoreTests/Memory/Fixtures/HostMemory" / layout;
    }
    return std::filesystem::path(__FILE__).parent_path() / "Fixtures/HostMemory" / layout;
}

}  // namespace korvel::test
