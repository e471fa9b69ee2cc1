/*
 * Checks how Private Mode finds its starting state and how it blocks or cancels provider
 * transfers. Tests with a local gate take a permit, register recording tasks, flip the switch and
 * read the counters. Tests of the shared gate run in a child process, because that gate is made
 * once per process and keeps the state it started with. There a loopback server can show whether a
 * request left the client, and the exit code carries the verdict back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/StandardUserDefaults.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Providers/PrivateModeError.h"
#include "Providers/ProviderPrivacyGate.h"
#include "Support/Driving.h"

namespace korvel {
namespace {

// A transfer that records what the gate did to it.
struct RecordingTask final : ProviderPrivacyTask {
    // The gate is not owned and must still exist when the task is cancelled. Without one, the task
    // merely counts calls.
    explicit RecordingTask(std::uint64_t id, ProviderPrivacyGate* gate = nullptr) : id(id), gate(gate) {}
    std::uint64_t identifier() const override { return id; }
    void resume() override { ++resumed; }
    void cancel() override {
        ++cancelled;
        // Outside the lock: the gate may be called from here, as a transport does.
        if (gate != nullptr) {
            // If the gate held an ordinary mutex while cancelling, this call would block for good,
            // so getting past it is part of the test.
            gate->remove(id);
            countAfterRemoval = gate->taskCount();
        }
    }
    std::uint64_t id;
    ProviderPrivacyGate* gate;
    int resumed = 0;
    int cancelled = 0;
    // Stays empty until a cancel with a gate has run, so a count of zero differs from no count at
    // all.
    std::optional<std::size_t> countAfterRemoval;
};

PrivateModeError::Case refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const PrivateModeError& error) {
        return error.kind();
    }
    // A call that does not throw fails the test here; the value returned next is a genuine kind
    // and merely satisfies the signature.
    ADD_FAILURE() << "no refusal";
    return PrivateModeError::Case::localModelsOnly;
}

TEST(ProviderPrivacyGateTasksTests, TheStoredValueFailsClosed) {
    struct Case {
        std::optional<std::string> stored;
        bool privateMode;
    };
    // An absent value or the bare word false starts with the mode off. The others start it on,
    // even 0 and [false], which a lenient reading could take for false.
    const Case cases[] = {
        {std::nullopt, false}, {"false", false}, {"true", true}, {"\"yes\"", true}, {"1", true}, {"0", true}, {"[false]", true}, {"{}", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ProviderPrivacyGate::initiallyPrivate(c.stored), c.privateMode) << c.stored.value_or("(absent)");

    // The values as the standard defaults file hands them over.
    test::TemporaryFolder folder;
    JSONFileUserDefaults defaults(folder / "defaults.json");
    // Text is stored as a JSON string, so the raw value has quotes around it and differs from the
    // bare false that setBoolean leaves.
    defaults.setText(ProviderPrivacyGate::enabledKey, "false");
    EXPECT_TRUE(ProviderPrivacyGate::initiallyPrivate(defaults.rawValue(ProviderPrivacyGate::enabledKey)));
    defaults.setBoolean(ProviderPrivacyGate::enabledKey, false);
    EXPECT_FALSE(ProviderPrivacyGate::initiallyPrivate(defaults.rawValue(ProviderPrivacyGate::enabledKey)));
    defaults.setInteger(ProviderPrivacyGate::enabledKey, 0);
    EXPECT_TRUE(ProviderPrivacyGate::initiallyPrivate(defaults.rawValue(ProviderPrivacyGate::enabledKey)));
}

TEST(ProviderPrivacyGateTasksTests, TheSharedGateStartsFromTheStandardDefaultsOnce) {
    // The threadsafe style runs the test binary anew for the child. There the text "off" is not a
    // boolean false, so the first read is on. Storing a real false afterwards must not change the
    // second read, because the gate already exists. The exit code is 0 only when both reads are
    // on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so the shared gate is made here for the first time.
    EXPECT_EXIT(
        {
            test::TemporaryFolder config;
            ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
            JSONFileUserDefaults(JSONFileUserDefaults::defaultPath()).setText(ProviderPrivacyGate::enabledKey, "off");
            const bool first = ProviderPrivacyGate::shared()->state().enabled;
            JSONFileUserDefaults(JSONFileUserDefaults::defaultPath()).setBoolean(ProviderPrivacyGate::enabledKey, false);
            const bool second = ProviderPrivacyGate::shared()->state().enabled;
            std::_Exit(first && second ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// In a fresh process over its own configuration folder: the shared gate starts from `file`
// (none: no file), a discovery reaches the server only when it started off, and the next write of
// another setting keeps an unreadable file beside a readable new one.
void startTheSharedGateOver(const std::optional<std::string>& file, bool asFolder, bool privateMode) {
    // Ends the process instead of returning: 0 for success, 1 for a wrong starting state, 2 for a
    // wrong refusal or connection count, 3 for a defaults file not kept as expected. It therefore
    // belongs inside a death test. The configuration folder must be set before the defaults path
    // or the shared gate is first asked for.
    test::TemporaryFolder config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    const auto path = JSONFileUserDefaults::defaultPath();
    std::filesystem::create_directories(path.parent_path());
    // A folder in the file's place cannot be read as a file; inner later shows whether it was
    // moved with its contents.
    if (asFolder) std::filesystem::create_directories(path / "inner");
    if (file) test::writeFile(path, *file);

    test::LoopbackHTTPServer server;
    server.route("/v1/models", {.body = R"({"data":[{"id":"m"}]})"});
    TestExecutor executor;
    // Held in an optional so that the client can be destroyed before the outcome is judged; the
    // exception waits in failure until then.
    std::optional<CurlProviderHTTPClient> client(std::in_place, ProviderPrivacyGate::shared());
    ProviderConnection connection;
    connection.baseURL = server.url("/v1");
    std::exception_ptr failure;
    try {
        (void)test::driveUntilDecided(executor, start(executor, client->discover(connection, "k", std::nullopt)), std::chrono::seconds(15));
    } catch (...) {
        failure = std::current_exception();
    }
    client.reset();
    bool refused = false;
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const PrivateModeError& error) {
        refused = error.kind() == PrivateModeError::Case::localModelsOnly;
    } catch (...) {
    }
    if (ProviderPrivacyGate::shared()->state().enabled != privateMode) {
        // Names the state that was found, which is the opposite of the expected one.
        std::fprintf(stderr, "started with Private Mode %s\n", privateMode ? "off" : "on");
        std::_Exit(1);
    }
    // With the mode on, discovery must be refused and the server must see no connection. With it
    // off, there must be no such refusal and at least one connection. Any other exception leaves
    // refused false.
    if (privateMode != refused || (server.connectionCount() == 0) != privateMode) {
        std::fprintf(stderr, "refused %d after %zu connections\n", refused ? 1 : 0, server.connectionCount());
        std::_Exit(2);
    }

    standardUserDefaults()->setText("korvel.other", "x");
    const auto aside = standardUserDefaults()->unreadablePath();
    // Relies on the caller's table, where a file or folder that leads to Private Mode is an
    // unreadable one. A readable file that stores true does not fit this rule.
    const bool unreadable = (file || asFolder) && privateMode;
    // The old file must survive byte for byte, or the folder with its inner folder, and a new
    // reader must find the written key at the original path.
    if (unreadable != std::filesystem::exists(aside) || (file && unreadable && test::readFile(aside) != *file) ||
        (asFolder && !std::filesystem::is_directory(aside / "inner")) || JSONFileUserDefaults(path).text("korvel.other") != "x") {
        std::fprintf(stderr, "the file was not kept aside as it was\n");
        std::_Exit(3);
    }
    std::_Exit(0);
}

TEST(ProviderPrivacyGateTasksTests, ADefaultsFileThatCannotBeReadStartsTheSharedGateInPrivateMode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool asFolder;
        bool privateMode;
    };
    // The invalid UTF-8 file says false and must still start on: C3 opens a two-byte sequence that
    // a parenthesis cannot continue, so the whole file counts as unreadable. The array is valid
    // JSON but not an object. An empty file exists and is unreadable, unlike a missing one, which
    // starts with the mode off.
    const Case cases[] = {
        {"a stray brace", "{\"korvel.tessary.privateMode.enabled\": true}\n}", false, true},
        {"empty", "", false, true},
        {"invalid UTF-8", "{\"korvel.tessary.privateMode.enabled\": false, \"name\": \"\xC3(\"}", false, true},
        {"an array", "[]", false, true},
        {"a folder", std::nullopt, true, true},
        {"missing", std::nullopt, false, false},
        {"no key", "{}", false, false},
        {"off", "{\"korvel.tessary.privateMode.enabled\": false}", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(startTheSharedGateOver(c.file, c.asFolder, c.privateMode), ::testing::ExitedWithCode(0), "");
    }
}

TEST(ProviderPrivacyGateTasksTests, SwitchingOnCancelsEveryRegisteredTransferOutsideTheLock) {
    ProviderPrivacyGate gate(false);
    const ProviderPrivacyPermit permit = gate.currentPermit();
    std::vector<std::shared_ptr<RecordingTask>> tasks;
    for (std::uint64_t id = 1; id <= 3; ++id) {
        tasks.push_back(std::make_shared<RecordingTask>(id, &gate));
        gate.resume(tasks.back(), permit);
    }
    EXPECT_EQ(gate.taskCount(), 3u);
    for (const auto& task : tasks) EXPECT_EQ(task->resumed, 1);

    gate.setEnabled(false);  // its own value: nothing changes
    // The epoch has not moved, so the permit taken earlier still passes and the transfers go on.
    EXPECT_EQ(gate.state().epoch, 0u);
    EXPECT_NO_THROW(gate.check(permit));
    for (const auto& task : tasks) EXPECT_EQ(task->cancelled, 0);

    gate.setEnabled(true);
    for (const auto& task : tasks) EXPECT_EQ(task->cancelled, 1);
    // Once the last task has removed itself from within its cancel, the gate holds no transfer.
    EXPECT_EQ(tasks.back()->countAfterRemoval, 0u);
    EXPECT_EQ(gate.taskCount(), 0u);

    gate.setEnabled(false);  // switching off cancels nothing
    for (const auto& task : tasks) EXPECT_EQ(task->cancelled, 1);
}

TEST(ProviderPrivacyGateTasksTests, ARefusedTransferIsNeitherRegisteredNorStarted) {
    ProviderPrivacyGate gate(false);
    const ProviderPrivacyPermit old = gate.currentPermit();
    gate.setEnabled(true);
    auto task = std::make_shared<RecordingTask>(7);
    // The permit is out of date already, but while the mode is on, the mode is the reason given.
    // The stale permit is named after switching off again.
    EXPECT_EQ(refusal([&] { gate.resume(task, old); }), PrivateModeError::Case::localModelsOnly);
    EXPECT_EQ(refusal([&] { (void)gate.currentPermit(); }), PrivateModeError::Case::localModelsOnly);
    gate.setEnabled(false);
    EXPECT_EQ(refusal([&] { gate.resume(task, old); }), PrivateModeError::Case::operationInvalidated);
    EXPECT_EQ(refusal([&] { gate.check(old); }), PrivateModeError::Case::operationInvalidated);
    // Counts both refused attempts, one with the mode on and one with an old permit.
    EXPECT_EQ(task->resumed, 0);
    EXPECT_EQ(gate.taskCount(), 0u);
    gate.remove(7);  // unknown: nothing happens
    EXPECT_EQ(gate.taskCount(), 0u);
    EXPECT_EQ(PrivateModeError(PrivateModeError::Case::localModelsOnly).description(), "Private Mode is on. Provider requests are disabled.");
    EXPECT_EQ(PrivateModeError(PrivateModeError::Case::operationInvalidated).description(),
              "Private Mode changed during this provider operation. Start it again when provider access is allowed.");
}

}  // namespace
}  // namespace korvel
