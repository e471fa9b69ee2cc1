/*
 * Checks where the service's listening socket comes from: bound at the runtime path, put in place
 * of a stale socket file, or inherited as descriptor 3 through LISTEN_FDS and LISTEN_PID. The
 * handler from describeListener reports over IPC which case the serving process sees, so even a
 * forked child can be questioned from outside. The tests change environment variables of the whole
 * process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCListener.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {
// lstat looks at the entry itself and not at a link's target. The mask drops the file type and
// keeps the permission, set-ID and sticky bits.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The handler is needed before the listener exists, so it gets a reference to a pointer that is
// filled in afterwards. That pointer must outlive the listener; a call arriving while it is still
// null reads "inherited".
IPCCallHandler describeListener(const std::atomic<const IPCListener*>& listener) {
    return [&listener](IPCIncomingCall call) {
        const bool variablesGone = std::getenv("LISTEN_FDS") == nullptr && std::getenv("LISTEN_PID") == nullptr;
        const IPCListener* current = listener.load();
        call.reply.succeed(std::string(current && current->boundPath() ? "bound" : "inherited") +
                           (variablesGone ? " clean" : " leaky"));
    };
}
}  // namespace

TEST(IPCSocket, BindsTheRuntimeSocketPrivatelyWhenNothingIsHandedOver) {
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);  // meant for someone else
    const auto path = runtimeSocketPath();
    EXPECT_EQ(path, std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "KORVELTessary" / "runtime.sock");
    std::filesystem::create_directories(path.parent_path());
    // Opened to everyone first, so the 0700 check below proves that an existing folder is
    // tightened too.
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::all);

    ThreadPool pool(1);
    std::atomic<const IPCListener*> current{nullptr};
    auto listener = IPCListener::open(pool, describeListener(current));
    current = listener.get();
    EXPECT_EQ(listener->boundPath(), path);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    EXPECT_EQ(modeOf(path) & 0777, 0600u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    auto client = IPCConnection::connect(path, pool);
    // "leaky" is the expected answer: LISTEN_PID names another process, so the variables are left
    // in place.
    EXPECT_EQ(client->call("describe", "").waitFor(30s), "bound leaky");

    EXPECT_THROW(bindListeningSocket(path), IPCError) << "a live socket was replaced";
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
}

TEST(IPCSocket, ReplacesAStaleSocketButNothingElse) {
    test::TemporaryFolder folder;
    const auto path = folder / "sockets" / "runtime.sock";
    { FileDescriptor first = bindListeningSocket(path); }
    // Closing a Unix socket does not remove its file, which leaves a path that nobody listens on.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NO_THROW(bindListeningSocket(path));

    const auto plain = folder / "other" / "runtime.sock";
    test::writeFile(plain, "user data");
    EXPECT_THROW(bindListeningSocket(plain), IPCError);
    EXPECT_EQ(test::readFile(plain), "user data");
}

TEST(IPCSocket, ServesTheListeningSocketHandedOverAsDescriptorThree) {
    test::TemporaryFolder folder;
    const auto path = folder / "activation" / "runtime.sock";
    FileDescriptor listening = bindListeningSocket(path);
    // Keeps the child alive: its read returns 0 once no write end is open, which is why the child
    // closes its own copy first.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);

    // The child is forked before this process starts any thread, so it may start its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]);
        // LISTEN_PID must hold the child's own ID, so the variables can be set only after the
        // fork.
        if (::dup2(listening.get(), 3) != 3) ::_exit(10);
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        try {
            ThreadPool pool(1);
            std::atomic<const IPCListener*> current{nullptr};
            auto listener = IPCListener::open(pool, describeListener(current));
            current = listener.get();
            char byte;
            while (::read(release[0], &byte, 1) > 0) {}
        } catch (...) {
            ::_exit(11);
        }
        ::_exit(0);
    }
    ::close(release[0]);
    // With the parent's copy gone, a child that died leaves no listener, and connecting fails
    // instead of queueing.
    listening.reset();

    // The child listens only on the handed-over socket (it would otherwise bind the runtime path
    // under XDG_RUNTIME_DIR), so an answer through `path` proves it served descriptor 3.
    std::string answer;
    for (int attempt = 0; attempt < 3000 && answer.empty(); ++attempt) {
        try {
            ThreadPool pool(1);
            auto client = IPCConnection::connect(path, pool);
            answer = client->call("describe", "").waitFor(30s).value_or("");
        } catch (const IPCError&) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ::close(release[1]);
    // The write end must be closed before this wait, or the child would never leave its read loop.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(answer, "inherited clean");
}
