#pragma once

#include <sys/types.h>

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

// What a child writes on the pipe's `readEnd` up to and including its first line feed, or all it
// wrote before closing the pipe or falling silent for 30 s; `readEnd` is closed after.
std::string readFirstLine(int readEnd);

// Kills `child` with SIGKILL and reaps it; returns its wait status.
int killAndReap(pid_t child);

}  // namespace korvel::test
