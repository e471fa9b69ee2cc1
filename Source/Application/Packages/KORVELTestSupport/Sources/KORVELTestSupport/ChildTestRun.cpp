/*
 * Starts this test program again as a child for a single test, and helps a parent read from a
 * child's pipe or kill it. Wait statuses are returned raw, to be taken apart with macros such as
 * WIFEXITED.
 */
#include "KORVELTestSupport/ChildTestRun.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>
#include <system_error>

extern char** environ;

namespace korvel::test {

int runTestInChild(const std::string& testName, const std::filesystem::path& temporaryFolder,
                   const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The inherited TMPDIR is left out, because a lookup could otherwise find it before the
        // new one.
        if (!std::string_view(*entry).starts_with("TMPDIR=")) environment.emplace_back(*entry);
    }
    std::filesystem::create_directories(temporaryFolder);
    environment.push_back("TMPDIR=" + temporaryFolder.string());
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    // Points into the strings above, so that list must not change any more once the pointers are
    // taken.
    std::vector<char*> envp;
    for (std::string& item : environment) envp.push_back(item.data());
    envp.push_back(nullptr);

    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + testName;
    char* argv[] = {program.data(), filter.data(), nullptr};
    pid_t child = 0;
    // posix_spawn returns its error number directly and need not set errno.
    if (const int failure = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()); failure != 0) {
        throw std::system_error(failure, std::generic_category(), "The child test could not be started");
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        // A signal may interrupt the wait; it is then simply repeated.
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "The child test could not be waited for");
    }
    return status;
}

std::string readFirstLine(int readEnd) {
    std::string heard;
    pollfd readable{readEnd, POLLIN, 0};
    // The 30 s start anew with each chunk that arrives.
    while (heard.find('\n') == std::string::npos && ::poll(&readable, 1, 30000) == 1) {
        char buffer[256];
        const ssize_t count = ::read(readEnd, buffer, sizeof buffer);
        // Zero means that the writing end was closed.
        if (count <= 0) break;
        heard.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(readEnd);
    return heard;
}

int killAndReap(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

}  // namespace korvel::test
