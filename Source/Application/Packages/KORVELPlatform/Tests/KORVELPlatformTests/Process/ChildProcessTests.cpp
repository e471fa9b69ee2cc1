/*
 * Starts real programs and checks the life of a child: pipes, environment, inherited descriptors,
 * signals and reaping. Most tests build options with command(), spawn, talk through the pipes and
 * then wait for the exit. The central rule is that a process ID belongs to the child only until it
 * is reaped, because the system may reuse it afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>

#include <fcntl.h>

#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

ChildProcessOptions command(std::string executable, std::vector<std::string> arguments = {}) {
    ChildProcessOptions options;
    options.executable = std::move(executable);
    options.arguments = std::move(arguments);
    return options;
}

// cat echoes its input and runs until that input ends, which gives a child that is alive and
// answers on demand.
ChildProcess spawnCat() { return ChildProcess::spawn(command("/bin/cat")); }

// Reads until `expected` bytes arrived or the end; gives up after ten seconds.
std::string readBytes(int fd, std::size_t expected) {
    std::string bytes;
    while (bytes.size() < expected) {
        // The timeout turns a child that never answers into a failed comparison instead of a
        // hanging test.
        if (!waitReadable(fd, 10000)) break;
        if (readSome(fd, bytes) <= 0) break;
    }
    return bytes;
}

// Reads the state letter that follows the name in /proc/<pid>/stat, for example Z in "12 (sleep) Z
// 1". The name may itself contain a parenthesis, so the last one is searched. Returns '?' when the
// process has no entry.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

}  // namespace

TEST(ChildProcess, KilledChildCountsAsExitedOnlyOnceReaped) {
    auto options = command("/bin/sleep", {"100"});
    options.pipeStandardInput = options.pipeStandardOutput = false;
    ChildProcess child = ChildProcess::spawn(options);
    const pid_t pid = child.processID();
    // The signal bypasses the ChildProcess object, so it has to find out about the death by
    // itself.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Unreaped, the dead child is a zombie that `kill(pid, 0)` still reports as present.
    for (int i = 0; i < 10000 && processState(pid) != 'Z'; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(processState(pid), 'Z');
    EXPECT_EQ(::kill(pid, 0), 0);

    // This query collects the exit status and thereby reaps the zombie, which is why the same
    // kill(pid, 0) fails with ESRCH from here on.
    EXPECT_TRUE(child.hasExited());
    EXPECT_FALSE(child.isRunning());
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    ASSERT_TRUE(child.waitStatus());
    EXPECT_TRUE(WIFSIGNALED(*child.waitStatus()));
    EXPECT_EQ(WTERMSIG(*child.waitStatus()), SIGKILL);
    EXPECT_FALSE(child.kill()) << "a reaped child's pid may belong to another process";
}

// The second child is spawned while the parent holds pipe ends of the first. Had it inherited a
// write end of the first one's output, killing the first would not produce an end of file.
TEST(ChildProcess, KillingOneOfTwoChildrenEndsOnlyItsPipe) {
    ChildProcess first = spawnCat();
    ChildProcess second = spawnCat();
    ASSERT_EQ(first.writeToStandardInput("one\n"), 0);
    ASSERT_EQ(second.writeToStandardInput("two\n"), 0);
    EXPECT_EQ(readBytes(first.standardOutput(), 4), "one\n");
    EXPECT_EQ(readBytes(second.standardOutput(), 4), "two\n");

    ASSERT_TRUE(first.kill());
    // A closed pipe counts as readable too; the read that follows then returns 0.
    ASSERT_TRUE(waitReadable(first.standardOutput(), 10000));
    std::string rest;
    EXPECT_EQ(readSome(first.standardOutput(), rest), 0) << "the end of file was hidden by an inherited pipe end";

    ASSERT_EQ(second.writeToStandardInput("still here\n"), 0);
    EXPECT_EQ(readBytes(second.standardOutput(), 11), "still here\n");
    EXPECT_TRUE(second.isRunning());
}

// Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process, so
// reaching the second write already proves that it is held back.
TEST(ChildProcess, WritingToADeadChildReturnsEPIPEInsteadOfKillingUs) {
    ChildProcess child = spawnCat();
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.waitForExit(10s));
    EXPECT_EQ(child.writeToStandardInput("anyone there?\n"), EPIPE);
    EXPECT_EQ(child.writeToStandardInput("still alive\n"), EPIPE);
}

TEST(ChildProcess, ChildGetsDefaultSIGPIPEAndOnlyTheGivenEnvironment) {
    ::setenv("ZIP", "-P secret", 1);
    // The shell prints both variables, writes to standard error, and shows the mask of signals it
    // was started with as ignored.
    auto options = command("/bin/sh", {"-c", "echo \"[$A][$ZIP]\"; echo warning >&2; grep SigIgn /proc/self/status"});
    options.environment = std::vector<std::string>{"A=1"};
    options.pipeStandardInput = false;
    options.standardError = ChildErrorOutput::pipe;
    ChildProcess child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.waitForExit(10s));
    std::string output;
    // The child has exited, so its write ends are closed and the loop stops at the end of file.
    while (readSome(child.standardOutput(), output) > 0) {}
    std::string error;
    while (readSome(child.standardError(), error) > 0) {}
    EXPECT_EQ(output.substr(0, output.find('\n')), "[1][]");
    EXPECT_EQ(error, "warning\n");
    // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13 on Linux, so an
    // ignored SIGPIPE would show as 0x1000. The first colon in the output is the one after SigIgn.
    const auto ignored = std::strtoull(output.substr(output.find(':') + 1).c_str(), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << output;
    ::unsetenv("ZIP");
}

TEST(ChildProcess, MissingExecutableIsReportedAsAnError) {
    try {
        ChildProcess::spawn(command("/nonexistent/worker"));
        FAIL() << "spawned a missing executable";
    } catch (const ChildProcessError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
        EXPECT_NE(error.description().find("/nonexistent/worker"), std::string::npos);
    }
}

TEST(ChildProcess, HandsOverADescriptorAndItsOwnProcessIDLikeSocketActivation) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    ::setenv("LISTEN_PID", "1", 1);
    // $$ is the shell's own process ID, so the first two words agree only if the variable was set
    // for this very child.
    auto options = command("/bin/sh", {"-c", "echo \"$LISTEN_PID $$ $LISTEN_FDS\" >&3"});
    options.pipeStandardInput = options.pipeStandardOutput = false;
    options.environment = ChildProcess::currentEnvironment();
    options.environment->push_back("LISTEN_FDS=1");
    options.inheritedDescriptors = {{writeEnd.get(), 3}};
    options.ownProcessIDVariable = "LISTEN_PID";
    ChildProcess child = ChildProcess::spawn(options);
    // As long as the parent keeps its copy of the write end, the read loop below would never see
    // the end of file.
    writeEnd.reset();
    ASSERT_TRUE(child.waitForExit(10s));
    std::string text;
    while (readSome(readEnd.get(), text) > 0) {}
    const std::string pid = std::to_string(child.processID());
    EXPECT_EQ(text, pid + " " + pid + " 1\n") << "the stale LISTEN_PID of our environment must be replaced";
    ::unsetenv("LISTEN_PID");
}

// Setting ownProcessIDVariable selects the start in which the child's ID must be known before the
// program runs; a failed exec must still reach the caller as an exception with its errno.
TEST(ChildProcess, ForkedStartReportsAMissingExecutable) {
    auto options = command("/nonexistent/service");
    options.ownProcessIDVariable = "LISTEN_PID";
    const auto error = test::thrownError<ChildProcessError>([&] { ChildProcess::spawn(options); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorNumber(), ENOENT);
}

TEST(ChildProcess, RunsAnActionOnlyWhileTheChildIsUnreaped) {
    auto options = command("/bin/sleep", {"100"});
    options.pipeStandardInput = options.pipeStandardOutput = false;
    ChildProcess child = ChildProcess::spawn(options);
    pid_t seen = 0;
    // The action's own result comes back in an optional, so a refused call (nullopt) differs from
    // an action that returned false.
    EXPECT_EQ(child.withUnreapedProcessID([&](pid_t pid) { seen = pid; return ::kill(pid, SIGKILL) == 0; }), true);
    EXPECT_EQ(seen, child.processID());
    ASSERT_TRUE(child.waitForExit(10s));
    // After the wait the child is reaped; the action is not run, because its ID might name another
    // process.
    EXPECT_EQ(child.withUnreapedProcessID([](pid_t) { return true; }), std::nullopt);
}
