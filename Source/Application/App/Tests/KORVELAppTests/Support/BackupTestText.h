#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "Foundation/KORVELBackupError.h"

namespace korvel::test {

// What `work` threw, as its text; "" when it returned.
inline std::string errorOf(const std::function<void()>& work) {
    try {
        work();
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The text of an invalid-manifest error for `reason`.
inline std::string invalid(const std::string& reason) { return KORVELBackupError::invalidManifest(reason).description(); }

// The standard output of a shell command and whether it exited with status 0.
inline std::pair<std::string, bool> shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", false};
    char buffer[4096];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
    const int status = ::pclose(pipe);
    return {output, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// A path in single quotes for a shell command (test folders hold no quote marks).
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace korvel::test
