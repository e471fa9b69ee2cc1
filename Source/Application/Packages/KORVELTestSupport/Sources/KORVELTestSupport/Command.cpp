#include "KORVELTestSupport/Command.h"

#include <cstdio>
#include <stdexcept>

#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::test {

std::string shellQuoted(const std::filesystem::path& path) {
    std::string out = "'";
    for (const char c : path.string()) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

std::string runCommand(const std::string& commandLine, std::string_view input) {
    // The input goes through a file, so a large request cannot block against unread output.
    TemporaryFolder folder;
    const auto inputFile = folder / "input";
    writeFile(inputFile, input);
    const std::string line = commandLine + " < " + shellQuoted(inputFile);
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start " + commandLine);
    std::string output;
    char buffer[65536];
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
    const int status = pclose(pipe);
    if (status != 0) {
        throw std::runtime_error(commandLine + " failed with status " + std::to_string(status) + ": " + output.substr(0, 2000));
    }
    return output;
}

}  // namespace korvel::test
