/*
 * Runs KORVELBackupCommand::run against real programs such as sh, env, zip and unzip, and checks
 * what comes back and what becomes of the child process. The tests go through runCommand, which
 * folds a return value, an error or a cancellation into one Outcome, together with the child's
 * identifier and the time taken. Scripts that would sleep for 30 seconds paired with much shorter
 * time bounds prove that the child was stopped, not waited for. expectReaped then confirms that it
 * was also collected.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "Backup/KORVELBackupCommand.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SystemUptime.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

constexpr const char* shell = "/bin/sh";

// What one run ended with: its output or its error's text, and the child it started.
struct Outcome {
    std::optional<std::string> output;
    std::string error;
    std::optional<KORVELBackupError> backupError;
    bool cancelled = false;
    // Set by the launch callback, so it stays empty when no process was started.
    std::optional<pid_t> child;
    double seconds = 0;
};

// The default sampler returns a constant, which never counts as growth, so the time window isn't
// extended. The handler for std::exception stands last so that it can't take the errors that have
// a field of their own.
Outcome runCommand(const std::string& executable, const std::vector<std::string>& arguments, KORVELBackupLimits limits = {},
                   const KORVELBackupCommand::ProgressSampler& progress = [] { return std::uint64_t{0}; },
                   const std::optional<fs::path>& directory = std::nullopt, const std::stop_token& stop = {}) {
    Outcome outcome;
    const double start = systemUptime();
    try {
        outcome.output = KORVELBackupCommand::run(executable, arguments, directory, limits, [&](pid_t pid) { outcome.child = pid; }, progress,
                                                  stop);
    } catch (const KORVELBackupError& error) {
        outcome.backupError = error;
        outcome.error = error.description();
    } catch (const CancellationError&) {
        outcome.cancelled = true;
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    outcome.seconds = systemUptime() - start;
    return outcome;
}

Outcome runShell(const std::string& script, KORVELBackupLimits limits = {},
                 const KORVELBackupCommand::ProgressSampler& progress = [] { return std::uint64_t{0}; }) {
    return runCommand(shell, {"-c", script}, limits, progress);
}

// The child was collected: no zombie is left for its identifier.
void expectReaped(const Outcome& outcome) {
    // waitpid would return the identifier for a zombie and 0 for a child still running. Only -1
    // with ECHILD means that it has already been collected.
    ASSERT_TRUE(outcome.child.has_value());
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(*outcome.child, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

std::string commandFailure(const std::string& text) { return KORVELBackupError::commandFailed(text).description(); }

const std::string deadlineText = KORVELBackupError::deadlineExceeded().description();

TEST(KORVELBackupCommandTests, ExitStatusSignalAndMissingProgramReadAsTheirTexts) {
    struct Case {
        std::string executable;
        std::vector<std::string> arguments;
        std::string expected;
    };
    // A silent child adds nothing after the status sentence. In the last case standard output and
    // standard error arrive as one text, trimmed at both ends only: the two spaces before the
    // inner line break remain.
    const std::vector<Case> cases = {
        {shell, {"-c", "exit 18"}, "KORVEL could not create or read the ZIP archive: The archive helper exited with status 18."},
        {shell, {"-c", "echo boom; kill -9 $$"}, "KORVEL could not create or read the ZIP archive: The archive helper exited with signal 9. boom"},
        {"/nonexistent/archiver", {}, "KORVEL could not create or read the ZIP archive: Could not launch the archive helper: No such file or directory"},
        {shell, {"-c", "echo '  spaced out  '; echo >&2 'and on error'; exit 3"},
         commandFailure("The archive helper exited with status 3. spaced out  \nand on error")},
    };
    for (const Case& c : cases) {
        const Outcome outcome = runCommand(c.executable, c.arguments);
        EXPECT_FALSE(outcome.output.has_value()) << c.expected;
        EXPECT_EQ(outcome.error, c.expected);
    }
}

TEST(KORVELBackupCommandTests, SuccessReturnsTheWholeOutputWithIllFormedBytesReplaced) {
    // The shell's printf turns \377 into the byte 0xFF, which can't occur in UTF-8, so it comes
    // back as U+FFFD, the bytes EF BF BD.
    const Outcome outcome = runShell("printf 'ok \\377 done'; printf ' and more' >&2");
    ASSERT_TRUE(outcome.output.has_value()) << outcome.error;
    EXPECT_EQ(*outcome.output, "ok \xEF\xBF\xBD done and more");
}

TEST(KORVELBackupCommandTests, QuotesOnlyTheLastKilobyteOfAFailuresOutput) {
    test::TemporaryFolder folder;
    // 2,000 bytes; the quoted tail starts on the second byte of an "é".
    std::string bytes = "z";
    for (int i = 0; i < 999; ++i) bytes += "\xC3\xA9";
    bytes += "y";
    ASSERT_EQ(bytes.size(), 2000u);
    writeFile(folder / "output", bytes);
    const Outcome outcome = runShell("cat '" + (folder / "output").string() + "'; exit 1");
    // The last 1,024 of 2,000 bytes start at offset 976. The two-byte letters start at odd
    // offsets, so 976 is the second half of one and becomes the replacement character. Then follow
    // 511 whole letters (1,022 bytes) and the y: 1 + 1,022 + 1 = 1,024.
    std::string tail = "\xEF\xBF\xBD";
    for (int i = 0; i < 511; ++i) tail += "\xC3\xA9";
    tail += "y";
    EXPECT_EQ(outcome.error, commandFailure("The archive helper exited with status 1. " + tail));
}

TEST(KORVELBackupCommandTests, OutputIsBoundedAndTheFloodingChildIsReaped) {
    // 16 MiB exactly is still accepted. Zero bytes are valid UTF-8, so nothing is replaced and the
    // size stays the same.
    const Outcome exact = runShell("head -c 16777216 /dev/zero");
    ASSERT_TRUE(exact.output.has_value()) << exact.error;
    EXPECT_EQ(exact.output->size(), 16777216u);

    // One byte more is refused. The sleep keeps the child alive after the flood, so it must be
    // stopped; exec gives it the shell's process identifier, the one expectReaped checks.
    const Outcome over = runShell("head -c 16777217 /dev/zero; exec sleep 30");
    EXPECT_EQ(over.error, "The backup exceeds the permitted archive process output limit. Existing application data has not been restored.");
    expectReaped(over);
}

TEST(KORVELBackupCommandTests, AWindowOfZeroOrLessFailsBeforeAnythingStarts) {
    for (const double seconds : {0.0, -1.0}) {
        KORVELBackupLimits limits;
        limits.operationSeconds = seconds;
        const Outcome outcome = runShell("exit 0", limits);
        EXPECT_EQ(outcome.error, deadlineText) << seconds;
        EXPECT_FALSE(outcome.child.has_value()) << "onLaunch ran for " << seconds;
    }
}

TEST(KORVELBackupCommandTests, ASilentStalledChildMeetsTheDeadlineEvenIgnoringTerm) {
    KORVELBackupLimits limits;
    limits.operationSeconds = 1;
    // Closing both outputs ends the stream while the child lives on, so the end of output must not
    // be taken for the end of the child.
    const Outcome stalled = runShell("exec >&- 2>&-; exec sleep 30", limits);
    EXPECT_EQ(stalled.error, deadlineText);
    EXPECT_GE(stalled.seconds, 1.0);
    EXPECT_LT(stalled.seconds, 5.0);
    expectReaped(stalled);

    // An ignored signal stays ignored across exec, so the sleep itself refuses SIGTERM.
    const Outcome stubborn = runShell("trap '' TERM; exec >&- 2>&-; exec sleep 30", limits);
    EXPECT_EQ(stubborn.error, deadlineText);
    EXPECT_GE(stubborn.seconds, 1.5) << "SIGKILL comes after half a second's grace";
    EXPECT_LT(stubborn.seconds, 6.0);
    expectReaped(stubborn);
}

TEST(KORVELBackupCommandTests, GrowingProgressKeepsALongChildAlive) {
    KORVELBackupLimits limits;
    limits.operationSeconds = 0.5;
    std::uint64_t size = 0;
    // The child needs 2 seconds and the window is 0.5, so it finishes only because each larger
    // sample renews the window.
    const Outcome outcome = runShell("sleep 2; echo finished", limits, [&] { return ++size; });
    ASSERT_TRUE(outcome.output.has_value()) << outcome.error;
    EXPECT_EQ(*outcome.output, "finished\n");
    EXPECT_GE(outcome.seconds, 2.0);

    // Progress that stops growing lets the window close.
    size = 0;
    // Yields 1, 2, 3 and then 3 again and again, so growth ends after the third sample.
    const Outcome flat = runShell("exec sleep 30", limits, [&] { return size < 3 ? ++size : size; });
    EXPECT_EQ(flat.error, deadlineText);
    EXPECT_LT(flat.seconds, 5.0);
    expectReaped(flat);
}

TEST(KORVELBackupCommandTests, CancellationAndAThrowingSamplerStopAndReapTheChild) {
    std::stop_source source;
    int samples = 0;
    const Outcome cancelled = runCommand(shell, {"-c", "exec sleep 30"}, {}, [&] {
        // Stopping on the third sample puts the cancellation in the middle of the run, with the
        // child already started.
        if (++samples == 3) source.request_stop();
        return std::uint64_t{0};
    }, std::nullopt, source.get_token());
    EXPECT_TRUE(cancelled.cancelled) << cancelled.error;
    EXPECT_LT(cancelled.seconds, 5.0);
    expectReaped(cancelled);

    // The sampler's own exception must reach the caller unchanged, and the child must still be
    // collected.
    const Outcome thrown = runShell("exec sleep 30", {}, []() -> std::uint64_t { throw KORVELBackupError::limitExceeded("Compressed archive"); });
    EXPECT_EQ(thrown.backupError, KORVELBackupError::limitExceeded("Compressed archive"));
    expectReaped(thrown);
}

TEST(KORVELBackupCommandTests, TheChildGetsNoArchiverOptionsNoStrayDescriptorsAndNoInput) {
    const test::ScopedEnvironment zip("ZIP", "-m");
    const test::ScopedEnvironment zipOptions("ZIPOPT", "-TT false");
    const test::ScopedEnvironment keep("KEEP", "kept value");
    const int stray = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(stray, 0);
    ASSERT_EQ(::dup2(stray, 42), 42);  // dup2 leaves close-on-exec off
    ::close(stray);

    const Outcome environment = runCommand("/usr/bin/env", {});
    ASSERT_TRUE(environment.output.has_value()) << environment.error;
    // The added line break lets the first variable match a search for "\nNAME=" too. Anchoring
    // this way also keeps ZIP= from matching inside another name or value.
    const std::string lines = "\n" + *environment.output;
    EXPECT_NE(lines.find("\nKEEP=kept value\n"), std::string::npos);
    EXPECT_EQ(lines.find("\nZIP="), std::string::npos);
    EXPECT_EQ(lines.find("\nZIPOPT="), std::string::npos);

    // dash cannot name descriptors above 9; bash can.
    const Outcome descriptor = runCommand("/bin/bash", {"-c", ": >&42"});
    EXPECT_FALSE(descriptor.output.has_value()) << "descriptor 42 reached the child";
    EXPECT_NE(descriptor.error.find("42: Bad file descriptor"), std::string::npos) << descriptor.error;

    // cat reads until its input ends, so a quick, empty result shows that the child finds the end
    // of input at once.
    const Outcome input = runShell("cat");
    ASSERT_TRUE(input.output.has_value()) << input.error;
    EXPECT_EQ(*input.output, "");
    EXPECT_LT(input.seconds, 5.0);
    ::close(42);
}

TEST(KORVELBackupCommandTests, ZipRunsInTheGivenFolderAndLeavesItsInputsWhateverZipSays) {
    // zip takes default options from this variable, and -m deletes the files it has archived. The
    // inputs survive only if the child doesn't receive it.
    const test::ScopedEnvironment zip("ZIP", "-m");
    test::TemporaryFolder folder;
    writeFile(folder / "Root" / "a.txt", "alpha");
    writeFile(folder / "Root" / "Inner" / "b.txt", "beta");
    fs::create_directories(folder / "S");
    std::uint64_t largest = 0;
    const Outcome zipped = runCommand("/usr/bin/zip", {"-r", "-q", "-X", "-b", "S", "S/Backup.zip", "Root"}, {}, [&] {
        // The -b option has zip build its temporary file in S, the folder sampled here. Keeping
        // the maximum means the figure can't fall when files there are replaced. S must exist
        // beforehand, since sampling a missing folder throws.
        largest = std::max(largest, KORVELBackupCommand::archiveBytesWritten(folder / "S"));
        return largest;
    }, folder.path());
    ASSERT_TRUE(zipped.output.has_value()) << zipped.error;
    EXPECT_EQ(readFile(folder / "Root" / "a.txt"), "alpha");
    EXPECT_EQ(readFile(folder / "Root" / "Inner" / "b.txt"), "beta");
    EXPECT_GT(largest, 0u) << "the last sample sees the finished archive";

    const Outcome listed = runCommand("/usr/bin/unzip", {"-Z1", "S/Backup.zip"}, {}, [] { return std::uint64_t{0}; }, folder.path());
    ASSERT_TRUE(listed.output.has_value()) << listed.error;
    std::vector<std::string> members;
    std::istringstream lines(*listed.output);
    for (std::string line; std::getline(lines, line);) members.push_back(line);
    // Sorted because the order of members follows zip's directory walk, which isn't fixed.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"Root/", "Root/Inner/", "Root/Inner/b.txt", "Root/a.txt"}));
    const Outcome tested = runCommand("/usr/bin/unzip", {"-tq", "S/Backup.zip"}, {}, [] { return std::uint64_t{0}; }, folder.path());
    EXPECT_TRUE(tested.output.has_value()) << tested.error;
}

TEST(KORVELBackupCommandTests, ArchiveBytesWrittenIsTheLargestRegularFileDirectlyInside) {
    test::TemporaryFolder folder;
    const fs::path watched = folder / "watched";
    writeFile(watched / "ten", std::string(10, 'a'));
    writeFile(watched / ".twenty", std::string(20, 'b'));
    writeFile(watched / "Sub" / "forty", std::string(40, 'c'));
    writeFile(folder / "thirty", std::string(30, 'd'));
    fs::create_symlink(folder / "thirty", watched / "link");
    // The sizes all differ, so the answer reveals which file was counted. The hidden file's 20
    // beats 10, while the 40 in a subfolder and the 30 behind a link are ignored.
    EXPECT_EQ(KORVELBackupCommand::archiveBytesWritten(watched), 20u);
    EXPECT_EQ(KORVELBackupCommand::archiveBytesWritten(watched / "Sub" / ".."), 20u);
    fs::create_directories(folder / "empty");
    EXPECT_EQ(KORVELBackupCommand::archiveBytesWritten(folder / "empty"), 0u);
    EXPECT_THROW((void)KORVELBackupCommand::archiveBytesWritten(folder / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace korvel
