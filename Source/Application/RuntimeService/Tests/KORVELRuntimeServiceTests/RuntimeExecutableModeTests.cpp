/*
 * Runs the built runtime executable as a child process and checks what its command line and its
 * starter make of it: a Session worker, a refusal, or the service. The argument tests call the
 * parsing functions directly, while the others spawn a process over its own `RuntimeFolders` and
 * judge it by its output lines, exit status and socket. Where a shell is the starter,
 * `adoptOrphans` comes first, because the process must be waited for here after the shell has
 * gone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerProtocol.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELRuntimeService/SessionWorkerMain.h"
#include "RuntimeProcessSupport.h"

namespace korvel::runtime::test {
namespace {

using namespace std::chrono_literals;
namespace Worker = SessionWorkerMain;

// `arguments` holds what follows the program name, unlike the lists given to the `Worker`
// functions, which begin with it. Standard error is piped by default so that a refusal text can be
// read back.
ChildProcess startRuntime(const RuntimeFolders& folders, std::vector<std::string> arguments, bool pipeError = true) {
    ChildProcessOptions options;
    options.executable = runtimeExecutable().string();
    options.arguments = std::move(arguments);
    options.environment = folders.environment();
    options.standardError = pipeError ? ChildErrorOutput::pipe : ChildErrorOutput::discard;
    return ChildProcess::spawn(options);
}

// The `ready` line a worker must say first, for `process`.
void expectReady(const std::optional<std::string>& line, pid_t process, const UUID& session) {
    // A failed assertion returns from this helper and not from the calling test, but it keeps the
    // empty optional from being dereferenced below.
    ASSERT_TRUE(line) << "no ready line";
    const auto message = decodeJSONText<SessionWorkerMessage>(*line);
    EXPECT_EQ(message.kind, SessionWorkerMessageKind::ready);
    EXPECT_EQ(message.sessionID, session);
    EXPECT_EQ(message.processID, process);
    EXPECT_EQ(message.protocolVersion, 16);
    EXPECT_FALSE(message.requestID);
    // The raw object is checked as well, so the key itself has to be absent; an explicit null
    // would not pass.
    EXPECT_FALSE(readJSON(*line).contains("requestID"));
}

TEST(SessionWorkerArguments, TheFirstFlagNamesTheSessionAndAParentOfAtLeastTwo) {
    const UUID session = UUID::random();
    const std::string text = session.uuidString();
    using Args = std::vector<std::string>;
    EXPECT_EQ(Worker::sessionID({"p", "--korvel-session-worker", text}), session);
    // The second flag carries a value that is no UUID, so this passes only if the first flag
    // decides.
    EXPECT_EQ(Worker::sessionID({"p", "--korvel-session-worker", text, "--korvel-session-worker", "x"}), session);
    EXPECT_EQ(Worker::sessionID(Args{"p", "--korvel-session-worker"}), std::nullopt);
    EXPECT_EQ(Worker::sessionID(Args{"p", "--korvel-session-worker", "not-a-uuid"}), std::nullopt);
    // The flag and its value must be two arguments; the joined `=` form does not count as the
    // flag.
    EXPECT_EQ(Worker::sessionID(Args{"p", "--korvel-session-worker=" + text}), std::nullopt);

    struct Case {
        const char* value;
        std::optional<std::int32_t> parent;
    };
    // The lowest accepted parent is 2, and one leading plus is allowed. The whole text must be a
    // number, so "12x" fails, and 2147483648 is one more than a 32-bit signed integer can hold.
    const Case cases[] = {{"1234", 1234}, {"+1234", 1234}, {"2", 2},         {"1", std::nullopt},
                          {"0", std::nullopt}, {"-5", std::nullopt}, {"abc", std::nullopt}, {"12x", std::nullopt},
                          {"+", std::nullopt},  {"", std::nullopt},  {"2147483648", std::nullopt}, {"++5", std::nullopt}};
    for (const Case& c : cases) {
        EXPECT_EQ(Worker::parentProcessID({"p", "--korvel-session-worker-parent-pid", c.value}), c.parent) << c.value;
    }
    EXPECT_EQ(Worker::parentProcessID(Args{"p", "--korvel-session-worker-parent-pid"}), std::nullopt);
}

TEST(RuntimeExecutable, AnExactWorkerFlagAnywhereStartsAWorkerAndAnythingElseTheService) {
    const UUID session = UUID::random();
    struct Case {
        std::vector<std::string> arguments;
        bool worker;
    };
    // The flag is found in second place too. The joined form and the longer word merely begin with
    // the flag, and both start the service, so a prefix match would break the last two cases.
    const Case cases[] = {
        {{"--korvel-session-worker", session.uuidString()}, true},
        {{"x", "--korvel-session-worker", session.uuidString()}, true},
        {{"--korvel-session-worker=" + session.uuidString()}, false},
        {{"--korvel-session-workers", session.uuidString()}, false},
    };
    for (const Case& c : cases) {
        RuntimeFolders folders;
        ChildProcess runtime = startRuntime(folders, c.arguments);
        LineInput output(runtime.standardOutput());
        if (c.worker) {
            expectReady(output.next(), runtime.processID(), session);
            // The ready line has already been read, so these 300 ms run after the worker has
            // started and not during its launch.
            EXPECT_FALSE(waitForPath(folders.socketPath(), 300ms)) << "a worker binds no socket";
        } else {
            EXPECT_TRUE(waitForPath(folders.socketPath(), 10s)) << c.arguments[0];
            EXPECT_EQ(output.rest(100ms), "") << "the service writes nothing on its standard output";
        }
        EXPECT_TRUE(runtime.isRunning());
    }
}

TEST(RuntimeExecutable, AWorkerRefusesAMissingSessionOrAParentThatIsNotItsOwn) {
    const std::string session = UUID::random().uuidString();
    const std::string launch = std::string(Worker::launchRefusal) + "\n";
    const std::string parent = std::string(Worker::parentRefusal) + "\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // In the first case the UUID stands before the flag, so nothing follows the flag. `substr(1)`
    // leaves 35 of the 36 characters of a UUID. The last case is well formed, but its number is
    // one above the process ID of this test, which is the real parent.
    const Case cases[] = {
        {{session, "--korvel-session-worker"}, launch},
        {{"--korvel-session-worker", "not-a-uuid"}, launch},
        {{"--korvel-session-worker", session.substr(1)}, launch},
        {{"--korvel-session-worker", session, "--korvel-session-worker-parent-pid", std::to_string(::getpid() + 1)}, parent},
    };
    for (const Case& c : cases) {
        RuntimeFolders folders;
        ChildProcess runtime = startRuntime(folders, c.arguments);
        // The exit has to be seen before `waitStatus` is dereferenced. The refusal text can still
        // be read from the pipe afterwards.
        ASSERT_TRUE(runtime.waitForExit(10s));
        EXPECT_TRUE(WIFEXITED(*runtime.waitStatus()));
        EXPECT_EQ(WEXITSTATUS(*runtime.waitStatus()), 1);
        EXPECT_EQ(LineInput(runtime.standardError()).rest(1s), c.error);
        // An empty standard output shows that no ready line was sent before the refusal.
        EXPECT_EQ(LineInput(runtime.standardOutput()).rest(1s), "");
    }
}

// Forks and calls the worker entry inside the child, since the executable would start the service
// for these arguments. The child's standard error goes into a pipe; the test closes its own write
// end so that the read can reach the end of input.
TEST(RuntimeExecutable, TheWorkerEntryCalledWithoutTheFlagRefusesToLaunch) {
    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(errors[1], 2);
        Worker::run({"program", "--korvel-session-worker-parent-pid", "2"});
    }
    ::close(errors[1]);
    const auto status = waitForChild(child, 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(LineInput(errors[0]).rest(1s), std::string(Worker::launchRefusal) + "\n");
    ::close(errors[0]);
}

// The first four values parse to no parent, so the worker starts as if none were given instead of
// refusing. The last is the test's own process ID with a plus, which parses and matches the real
// parent.
TEST(RuntimeExecutable, ParentValuesThatNameNoParentAreIgnoredAndAPlusIsAccepted) {
    const UUID session = UUID::random();
    for (const std::string& value : {std::string("1"), std::string("0"), std::string("-5"), std::string("abc"),
                                     "+" + std::to_string(::getpid())}) {
        RuntimeFolders folders;
        ChildProcess runtime = startRuntime(
            folders, {"--korvel-session-worker", session.uuidString(), "--korvel-session-worker-parent-pid", value});
        LineInput output(runtime.standardOutput());
        expectReady(output.next(), runtime.processID(), session);
    }
}

TEST(RuntimeExecutable, AWorkerOutlivesItsInputButNotItsParent) {
    adoptOrphans();
    const UUID session = UUID::random();
    {
        // This first worker names the test itself as its parent. The parent stays alive, so
        // closing the input is the one change the worker sees.
        RuntimeFolders folders;
        ChildProcess runtime = startRuntime(folders, {"--korvel-session-worker", session.uuidString(),
                                                      "--korvel-session-worker-parent-pid", std::to_string(::getpid())});
        expectReady(LineInput(runtime.standardOutput()).next(), runtime.processID(), session);
        runtime.closeStandardInput();
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(runtime.isRunning()) << "the end of input does not end the worker";
    }

    RuntimeFolders folders;
    // The worker writes to files because its output is read after both the shell and the worker
    // have ended.
    const std::filesystem::path output = folders.storage() / "out", error = folders.storage() / "err";
    // The shell starts the worker with itself as the parent, lives a second and exits.
    const pid_t worker = startThroughShell("'" + runtimeExecutable().string() + "' --korvel-session-worker " +
                                               session.uuidString() + " --korvel-session-worker-parent-pid $$ >'" +
                                               output.string() + "' 2>'" + error.string() + "' & echo $!; sleep 1",
                                           folders.environment());
    ASSERT_GT(worker, 0);
    const auto started = std::chrono::steady_clock::now();
    const auto status = waitForChild(worker, 10s);
    ASSERT_TRUE(status) << "the worker outlived its parent";
    // The 3200 ms are 1000 for the shell's sleep, 2000 for the watchdog and 200 to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3200ms) << "a second for the parent, two for the watchdog";
    EXPECT_TRUE(WIFEXITED(*status));
    // Losing the parent is a normal end with status 0, whereas a refusal at launch exits with 1.
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string errors = korvel::test::readFile(error);
    EXPECT_EQ(errors.find("KORVEL Session worker"), std::string::npos) << errors;
    const std::string lines = korvel::test::readFile(output);
    // Without a newline `find` gives `npos`, and `substr` then passes on the whole text.
    expectReady(lines.substr(0, lines.find('\n')), worker, session);
}

TEST(RuntimeExecutable, TheServiceGuardsItsSocketAndEndsWithItsStarter) {
    adoptOrphans();
    RuntimeFolders folders;
    // No flag is passed here, so the service has to notice the end of its starter without being
    // told a parent.
    const pid_t service = startThroughShell("'" + runtimeExecutable().string() + "' >/dev/null 2>&1 & echo $!; sleep 1",
                                            folders.environment());
    ASSERT_GT(service, 0);
    ASSERT_TRUE(waitForPath(folders.socketPath(), 10s));
    struct stat folder {}, socket {};
    ASSERT_EQ(::stat(folders.socketPath().parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat(folders.socketPath().c_str(), &socket), 0);
    // The mask keeps the permission bits alone: the owner has full access to the folder and may
    // read and write the socket, and nobody else has access to either.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(socket.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));

    // The clock starts once the socket exists, when part of the shell's second may be over, so the
    // limit below is an upper bound.
    const auto started = std::chrono::steady_clock::now();
    const auto status = waitForChild(service, 10s);
    ASSERT_TRUE(status) << "the service outlived its starter";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3200ms) << "a second for the starter, two for the watchdog";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace korvel::runtime::test
