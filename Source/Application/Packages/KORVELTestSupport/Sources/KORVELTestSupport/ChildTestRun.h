#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::test {

// Runs one test of this test program again in a child process and returns its wait status. The
// child gets this process's environment with TMPDIR set to `temporaryFolder` (created here; a
// killed child cannot remove its own folders, so they go where the caller cleans up) and the
// `extraEnvironment` entries ("NAME=value") added. Throws when the child cannot be started.
int runTestInChild(const std::string& testName, const std::filesystem::path& temporaryFolder,
                   const std::vector<std::string>& extraEnvironment);

}  // namespace korvel::test
