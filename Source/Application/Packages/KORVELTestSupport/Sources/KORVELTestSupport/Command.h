#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::test {

// `path` in single quotes for the shell.
std::string shellQuoted(const std::filesystem::path& path);

// Runs `commandLine` through /bin/sh with `input` on its standard input and returns its standard
// output. Throws std::runtime_error when it cannot start or exits with a failure. For the
// reference programs tests compare against.
std::string runCommand(const std::string& commandLine, std::string_view input);

}  // namespace korvel::test
