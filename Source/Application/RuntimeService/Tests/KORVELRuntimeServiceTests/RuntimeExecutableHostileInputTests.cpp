/*
 * Runs the real runtime executable as a child process and checks that hostile input is refused
 * without crashing it, stalling other clients or growing its memory past a bound. The fixture
 * installs tiny models, starts the service and talks to it through the regular client, while some
 * tests add raw sockets that send handmade frames. Memory is measured from outside through /proc:
 * the peak is reset, the input is sent, and the new peak is compared with the starting size. The
 * tests end with a request on a healthy path, to show that the service still works.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCClient.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCMethods.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCConnection.h"
#include "KORVELPlatform/IPC/IPCFrame.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"
#include "RuntimeProcessSupport.h"
#include "ServiceHarness.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

using namespace std::chrono_literals;
using Kind = RuntimeEventKind;

// What the service may grow by while it refuses one hostile input.
constexpr std::uint64_t growthBoundKiB = 64 * 1024;

// Reads a size from /proc/<pid>/status. A line such as "VmRSS:    20480 kB" gives 20480: stoull
// skips the blanks after the colon and stops before the unit. When the field is absent, for
// instance because the process has gone, the test is marked as failed and 0 is returned.
std::uint64_t statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon belongs to the match, so a field whose name merely begins the same way is not
        // taken. rfind from position 0 tests for a prefix.
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    ADD_FAILURE() << "no " << field << " for " << pid;
    return 0;
}

// Resets the process's peak resident size to what it holds now, so that the peak read later
// covers only what happened in between.
std::uint64_t startMeasuring(pid_t pid) {
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file. The reset has thus been sent to the kernel before the current size is read below.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return statusKiB(pid, "VmRSS");
}

// Peak growth in KiB since startMeasuring: a start of 50,000 and a peak of 52,000 give 2,000. It
// uses the peak and not the current size, so memory that was taken and released again still
// counts.
std::uint64_t growthSince(pid_t pid, std::uint64_t startKiB) {
    const std::uint64_t peak = statusKiB(pid, "VmHWM");
    // The values are unsigned, so a peak below the start would wrap round to a huge number; it
    // counts as no growth.
    return peak > startKiB ? peak - startKiB : 0;
}

// Every call frame the raw peers below send: a call of `send` on the root object.
std::string callFrame(std::uint64_t callID, const std::string& command) {
    const std::string_view method = KORVELRuntimeXPCMethod::send;
    // The length stored in the header covers nine bytes besides the prefix, the method name and
    // the command. The layout is written out by hand here, so it has to follow any change to the
    // IPC frame format.
    const std::size_t body = 1 + 8 + ipc::callPrefixBytes + method.size() + command.size();
    std::string frame(ipc::frameHeaderBytes + ipc::callPrefixBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(frame.data());
    ipc::storeHeader(bytes, static_cast<std::uint32_t>(body), ipc::FrameKind::call, callID);
    // The prefix starts with two 64-bit zeros, followed at offset 16 by the length of the method
    // name in a single byte, which limits the name to 255 characters.
    ipc::storeU64(bytes + ipc::frameHeaderBytes, 0);
    ipc::storeU64(bytes + ipc::frameHeaderBytes + 8, 0);
    bytes[ipc::frameHeaderBytes + 16] = static_cast<unsigned char>(method.size());
    // Appending can reallocate the string and leave `bytes` dangling, so everything written
    // through that pointer comes before this line.
    frame.append(method);
    frame.append(command);
    return frame;
}

// Whether the other side closed `socket` within `timeout` (it sends nothing first). A side that
// closes with bytes of ours unread resets the connection instead of ending it.
bool closedByPeer(int socket, std::chrono::milliseconds timeout) {
    pollfd watched{socket, POLLIN, 0};
    // A timeout means that the connection is still open, and a failed poll is also reported as not
    // closed.
    if (::poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte = 0;
    const ssize_t received = ::recv(socket, &byte, 1, MSG_DONTWAIT);
    // recv gives 0 at the end of the stream. errno means something only after a negative result,
    // hence the order of the tests. A byte that does arrive counts as open.
    return received == 0 || (received < 0 && errno == ECONNRESET);
}

// Needs an existing folder and truncates the file in place. On a hard link that would change the
// content under every other name too, so callers here remove a linked file before writing it anew.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The runtime executable in service mode over tiny models, some of whose files are hostile.
class HostileInputService : public ::testing::Test {
protected:
    // The skip leaves SetUp and keeps the test body from running. SIGPIPE is ignored because its
    // default action would end the test process on a write to a connection the service has closed;
    // ignored, it becomes an EPIPE error.
    void SetUp() override {
        if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
        ::signal(SIGPIPE, SIG_IGN);
    }

    // Installs a tiny model under each of `ids` and names them all in the catalogue, then starts
    // the service. The first is written in full; the others share its files through hard links
    // (see `ownCopy`) and have their own installation record.
    void start(const std::vector<std::string>& ids) {
        CuratedModelCatalogue catalogue{.schemaVersion = 1, .acknowledgementVersion = "terms-test", .models = {}};
        // The empty resources folder keeps installTinyLlama from writing a catalogue for one
        // model; the one listing all of them is written below.
        installed.push_back(fixtures::installTinyLlama(folders.storage(), {}, ids.front()));
        catalogue.models.push_back(installed.front().model);
        for (std::size_t i = 1; i < ids.size(); ++i) {
            // Revision and weights stay those of the first model, while ID, catalogue entry and
            // folder are replaced.
            fixtures::TinyLlamaInstallation copy = installed.front();
            copy.modelID = ids[i];
            copy.model = fixtures::tinyLlamaCatalogueModel(ids[i], copy.revision);
            copy.modelFolder = folders.storage() / "Models" / ids[i];
            std::filesystem::create_directories(copy.modelFolder);
            for (const auto& entry : std::filesystem::directory_iterator(installed.front().modelFolder)) {
                std::filesystem::create_hard_link(entry.path(), copy.modelFolder / entry.path().filename());
            }
            // The loop has linked the first model's record as well. Writing through that link
            // would overwrite the first model's own record with this ID, so the name is removed
            // first.
            std::filesystem::remove(copy.modelFolder / "KORVELInstallation.json");
            writeText(copy.modelFolder / "KORVELInstallation.json",
                      nlohmann::json{{"schemaVersion", 1}, {"modelID", copy.modelID}, {"repository", copy.model.repository},
                                     {"revision", copy.revision}}
                          .dump());
            catalogue.models.push_back(copy.model);
            installed.push_back(std::move(copy));
        }
        std::filesystem::create_directories(folders.resources());
        // Written before the process is spawned, so the catalogue is in place when the service
        // starts.
        writeText(folders.resources() / "PublicCuratedModels.json", toJSON(catalogue).dump());
        ChildProcessOptions options;
        options.executable = runtimeExecutable().string();
        options.environment = folders.environment();
        options.pipeStandardInput = false;
        service = std::make_unique<ChildProcess>(ChildProcess::spawn(options));
        ASSERT_TRUE(waitForPath(folders.socketPath(), 10s));
    }

    // Makes `path` a file of its own, no longer a link shared with the sound model.
    static void ownCopy(const std::filesystem::path& path) {
        const std::filesystem::path copy = path.string() + ".own";
        // The rename replaces just this directory entry, so the other links keep the original
        // content. Copying under a second name first means that the path exists throughout.
        std::filesystem::copy_file(path, copy);
        std::filesystem::rename(copy, path);
    }

    pid_t pid() const { return service->processID(); }

    std::shared_ptr<KORVELRuntimeXPCClient> connect() {
        return std::make_shared<KORVELRuntimeXPCClient>(IPCConnection::connect(folders.socketPath(), pool));
    }

    // The event the service answers, or nothing when the call failed or took longer than
    // `timeout`.
    static std::optional<RuntimeEvent> send(KORVELRuntimeXPCProtocol& client, const RuntimeCommand& command,
                                            std::chrono::milliseconds timeout = 60s) {
        // The reply captures its own copy of the OneShot, so an answer that arrives after the
        // timeout still has something valid to complete.
        OneShot<std::optional<RuntimeEvent>> answer;
        client.sendWithCommandData(toJSON(command).dump(), KORVELRuntimeDataReply(
                                                               [answer](std::optional<std::string> data, std::exception_ptr error) {
                                                                   if (error) {
                                                                       answer.succeed(std::nullopt);
                                                                   } else {
                                                                       answer.succeed(decodeJSONText<RuntimeEvent>(data.value_or("")));
                                                                   }
                                                               },
                                                               {std::nullopt, nullptr}));
        const auto outcome = answer.waitFor(timeout);
        // There are two layers of optional: the outer is empty on a timeout, the inner when the
        // call failed. Callers see nothing in both cases.
        return outcome ? *outcome : std::nullopt;
    }

    // Whether the service answers `command` at all (an event or an error) within `timeout`.
    static bool answers(KORVELRuntimeXPCProtocol& client, const RuntimeCommand& command, std::chrono::milliseconds timeout) {
        // Unlike `send`, an error counts as an answer, since this is about whether the service
        // responds and not what it says.
        OneShot<bool> answer;
        client.sendWithCommandData(toJSON(command).dump(),
                                   KORVELRuntimeDataReply([answer](std::optional<std::string>, std::exception_ptr) { answer.succeed(true); },
                                                          {std::nullopt, nullptr}));
        return answer.waitFor(timeout).has_value();
    }

    // Whether a fresh client is answered.
    bool answersANewClient() {
        // Opens a separate connection, so it also tests that the service accepts one. Connecting
        // can throw, which callers have to expect while the service is full.
        auto client = connect();
        const auto negotiated = send(*client, commandOf(RuntimeCommandKind::negotiate), 10s);
        return negotiated && negotiated->kind == Kind::negotiated;
    }

    // Members are destroyed in reverse order: the pool goes first and the folders last, after the
    // process object that was started with their paths.
    RuntimeFolders folders;
    std::vector<fixtures::TinyLlamaInstallation> installed;
    std::unique_ptr<ChildProcess> service;
    ThreadPool pool{4};
};

TEST_F(HostileInputService, RefusesEachHostileModelFileWithinItsMemoryBoundAndGoesOnServing) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
        std::string expected;  // part of the failure's message
    };
    // Makes a spoiler that rewrites config.json with one value changed. Key and value are captured
    // by copy because the returned function runs long after this call; the key is a string
    // literal, so its pointer stays valid. The 64-bit value is needed for 10^12 and 2^40.
    const auto configurationWith = [](const char* key, std::int64_t value) {
        return [key, value](const std::filesystem::path& folder) {
            nlohmann::json configuration = fixtures::tinyLlamaConfiguration();
            configuration[key] = value;
            // config.json is a link shared with the sound model, so the name is removed before a
            // new file is written.
            std::filesystem::remove(folder / "config.json");
            writeText(folder / "config.json", configuration.dump());
        };
    };
    // Builds well-formed JSON whose normalizer contains itself 100,000 times, an object and an
    // array per level. At 36 characters a level it comes to about 3.6 million, far below 64 MiB,
    // so the depth check has to refuse it and not the size check. A recursive parser without a
    // depth limit could run out of stack here.
    std::string nested = R"({"model":{"type":"BPE","vocab":{},"merges":[]},"normalizer":)";
    for (int i = 0; i < 100'000; ++i) nested += R"({"type":"Sequence","normalizers":[)";
    for (int i = 0; i < 100'000; ++i) nested += "]}";
    nested += "}";
    // The expected text ties a refusal to its cause; for an oversized setting it is the quoted
    // key. The 512 layers are different: the message compares the setting with the 2 layers that
    // the weights contain.
    const std::vector<Case> cases = {
        {"a tokenizer nested 100,000 deep",
         [&](const std::filesystem::path& folder) {
             std::filesystem::remove(folder / "tokenizer.json");
             writeText(folder / "tokenizer.json", nested);
         },
         "nests deeper than"},
        {"head_dim 2^30", configurationWith("head_dim", 1073741824), "\"head_dim\""},
        {"num_hidden_layers 10^8", configurationWith("num_hidden_layers", 100'000'000), "\"num_hidden_layers\""},
        {"hidden_size 2^30", configurationWith("hidden_size", 1073741824), "\"hidden_size\""},
        {"num_attention_heads 10^8", configurationWith("num_attention_heads", 100'000'000), "\"num_attention_heads\""},
        {"intermediate_size 10^12", configurationWith("intermediate_size", 1'000'000'000'000), "\"intermediate_size\""},
        {"vocab_size 2^40", configurationWith("vocab_size", std::int64_t{1} << 40), "\"vocab_size\""},
        {"more layers than the checkpoint holds", configurationWith("num_hidden_layers", 512), "the checkpoint holds 2 layers"},
        {"a tokenizer.json one byte over 64 MiB",
         [](const std::filesystem::path& folder) {
             // Resizing acts on the file behind the link, so without a copy of its own every model
             // would get the oversized tokenizer.
             ownCopy(folder / "tokenizer.json");
             // (64 << 20) + 1 is 67,108,865 bytes, the smallest size over the limit. Growing a
             // file this way fills it with zeros and on most file systems takes hardly any disk
             // space.
             std::filesystem::resize_file(folder / "tokenizer.json", (64ull << 20) + 1);
         },
         "larger than 64 MiB"},
        {"a FIFO as tokenizer.json",
         [](const std::filesystem::path& folder) {
             std::filesystem::remove(folder / "tokenizer.json");
             // Opening a FIFO for reading normally blocks until a writer appears, and none ever
             // does. A service that opened it that way would hang, which the time limit on the
             // load below would reveal.
             ASSERT_EQ(::mkfifo((folder / "tokenizer.json").c_str(), 0600), 0);
         },
         "tokenizer.json is missing or cannot be read"},
    };
    std::vector<std::string> ids = {"CM-TINY-SOUND"};
    // The sound model comes first, so case i belongs to installed[i + 1] from here on.
    for (std::size_t i = 0; i < cases.size(); ++i) ids.push_back("CM-TINY-HOSTILE-" + std::to_string(i));
    start(ids);
    // Spoiling waits until `start` has returned, because it links files from the first model's
    // folder. The service is already running and meets the changed files when it loads them.
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].spoil(installed[i + 1].modelFolder);

    auto client = connect();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Measuring starts afresh for each case, so that one input's growth is not charged to the
        // next.
        const std::uint64_t before = startMeasuring(pid());
        const auto refused = send(*client, loadCommand(installed[i + 1].modelID, installed[i + 1].revision), 30s);
        ASSERT_TRUE(refused) << "the service did not answer";
        EXPECT_EQ(refused->kind, Kind::failed);
        EXPECT_NE(refused->message.value_or("").find(cases[i].expected), std::string::npos) << refused->message.value_or("");
        EXPECT_LE(growthSince(pid(), before), growthBoundKiB);
        // A failed load must not take the service down or block its accept path, so this is asked
        // after every case and not just at the end.
        EXPECT_TRUE(answersANewClient());
    }
    // The sound model shared its files with all the spoiled ones. That it loads shows both that
    // the spoilers left its files alone and that the refusals left no lasting damage in the
    // service.
    const auto loaded = send(*client, loadCommand(installed[0].modelID, installed[0].revision));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->kind, Kind::ready) << loaded->message.value_or("");
}

TEST_F(HostileInputService, FrameHeadersThatAnnounceHugeFramesNeitherFillMemoryNorCrowdOutConnections) {
    start({"CM-TINY-SOUND"});
    auto client = connect();
    ASSERT_TRUE(send(*client, commandOf(RuntimeCommandKind::negotiate)));

    const std::uint64_t before = startMeasuring(pid());
    std::vector<FileDescriptor> peers;
    unsigned char header[ipc::frameHeaderBytes];
    // Announces a body of 64 MiB that is never sent. If the service reserved the announced size up
    // front, 63 such peers would cost 63 x 64 = 4,032 MiB, far beyond the bound checked below.
    ipc::storeHeader(header, 64u << 20, ipc::FrameKind::call, 1);
    for (int i = 0; i < 100; ++i) {
        peers.push_back(connectToSocket(folders.socketPath()));
        // A peer beyond the service's connections can be turned away before its header is out;
        // it then counts among the closed ones below.
        const ssize_t sent = ::send(peers.back().get(), header, sizeof header, MSG_NOSIGNAL);
        // Saved at once, because any later library call may overwrite errno.
        const int error = errno;
        ASSERT_TRUE(sent == static_cast<ssize_t>(sizeof header) || (sent < 0 && (error == EPIPE || error == ECONNRESET)))
            << "peer " << i << ": " << (sent < 0 ? std::strerror(error) : "a short write");
    }
    // Gives the service time to accept the peers, read the headers and close the surplus
    // connections before they are counted.
    std::this_thread::sleep_for(1s);
    std::size_t closed = 0;
    // A peer that is still connected uses up its full 50 ms, so 63 open ones take a little over
    // three seconds.
    for (const FileDescriptor& peer : peers) closed += closedByPeer(peer.get(), 50ms) ? 1 : 0;
    // 64 connections at most: the client above and 63 of these.
    EXPECT_GE(closed, 100u - 63u);
    EXPECT_LE(growthSince(pid(), before), growthBoundKiB);

    // Uses the connection opened before the flood, which must have kept its slot while later ones
    // were turned away.
    const auto answered = send(*client, commandOf(RuntimeCommandKind::negotiate), 10s);
    ASSERT_TRUE(answered) << "an existing connection goes on working";
    EXPECT_EQ(answered->kind, Kind::negotiated);
    peers.clear();
    // The service frees a slot when it reads the end of that peer's stream; on a busy machine that
    // can take a while, so a new client may be turned away at first.
    bool answeredAgain = false;
    const auto giveUpAt = std::chrono::steady_clock::now() + 10s;
    while (!answeredAgain && std::chrono::steady_clock::now() < giveUpAt) {
        try {
            answeredAgain = answersANewClient();
        } catch (const std::exception&) {
            // turned away before the service read the ends of the hostile peers' streams
        }
        if (!answeredAgain) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answeredAgain) << "the connections the hostile peers held are free again";
}

TEST_F(HostileInputService, APeerThatNeverReadsStallsNoOtherClientAndGrowsTheServiceByAtMostItsBound) {
    start({"CM-TINY-SOUND"});
    auto client = connect();
    ASSERT_TRUE(send(*client, commandOf(RuntimeCommandKind::negotiate)));

    const std::uint64_t before = startMeasuring(pid());
    const FileDescriptor flooder = connectToSocket(folders.socketPath());
    // A small receive buffer fills quickly with replies that nobody reads, so the service soon has
    // to deal with output it cannot deliver.
    const int smallest = 4096;
    ::setsockopt(flooder.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    // Both are atomic because the flooding thread and the test thread use them at the same time.
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> sent{0};
    std::thread flood([&] {
        RuntimeCommand status = commandOf(RuntimeCommandKind::queueStatus);
        status.sessionID = UUID::random();
        const std::string command = toJSON(status).dump();
        std::string pending;
        std::uint64_t callID = 1;
        while (flooding) {
            // A new frame starts once the last one has gone out in full. A partial write leaves
            // its rest in `pending`, so the service sees well-formed calls and has no framing
            // error as a reason to hang up.
            if (pending.empty()) pending = callFrame(callID++, command);
            // Without MSG_DONTWAIT the call could block once the service stops reading; the loop
            // would then never see `flooding` change and the join below would hang.
            const ssize_t written = ::send(flooder.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written > 0) {
                pending.erase(0, static_cast<std::size_t>(written));
                // Counts complete frames, not writes.
                if (pending.empty()) ++sent;
            } else if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                break;  // closed by the service
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    // Twenty rounds with a pause of 250 ms keep the flood running for at least five seconds while
    // another client is being served.
    for (int i = 0; i < 20; ++i) {
        RuntimeCommand status = commandOf(RuntimeCommandKind::queueStatus);
        status.sessionID = UUID::random();
        // This has to stay an EXPECT: a fatal assertion would return from the test with the thread
        // still joinable, and destroying such a thread ends the process.
        EXPECT_TRUE(answers(*client, status, 10s)) << "another client's queueStatus went unanswered";
        std::this_thread::sleep_for(250ms);
    }
    // Cleared before the join, since the thread otherwise ends only when the service closes its
    // connection.
    flooding = false;
    flood.join();
    // Guards against an empty success: without enough complete frames the memory bound would hold
    // without having been tested.
    EXPECT_GT(sent.load(), 1000u) << "the flood reached the service";
    EXPECT_LE(growthSince(pid(), before), growthBoundKiB);
    EXPECT_TRUE(answersANewClient());
}

TEST_F(HostileInputService, AWeightFileCutUnderAWarmModelFailsTheNextGenerationWithATerminalEvent) {
    start({"CM-TINY-SOUND"});
    const auto& model = installed[0];
    auto client = connect();
    // The model must be loaded before the cut, so that the damage hits a model in use and not the
    // checks made while loading.
    const auto loaded = send(*client, loadCommand(model.modelID, model.revision));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->kind, Kind::ready) << loaded->message.value_or("");

    for (const auto& entry : std::filesystem::directory_iterator(model.modelFolder)) {
        if (entry.path().extension() == ".safetensors") {
            // Shortens the file in place, so whatever the service holds open or has mapped changes
            // with it. Reading a mapped page past the new end raises SIGBUS, which by default
            // would kill the process.
            std::filesystem::resize_file(entry.path(), std::filesystem::file_size(entry.path()) / 2);
        }
    }
    RuntimeCommand command = commandOf(RuntimeCommandKind::preflight);
    command.sessionID = UUID::random();
    command.modelID = model.modelID;
    command.revision = model.revision;
    command.prompt = "Tell me something.";
    command.maxTokens = 8;
    // Preflight still succeeds after the cut, so the damage has to come to light in the generation
    // itself.
    const auto admitted = send(*client, command);
    ASSERT_TRUE(admitted);
    ASSERT_EQ(admitted->kind, Kind::preflighted) << admitted->message.value_or("");
    // The admitted command is sent again with just its kind changed, so that session, prompt and
    // token limit match what preflight approved.
    command.kind = RuntimeCommandKind::generate;
    auto sink = std::make_shared<RecordingSink>();
    OneShot<bool> replied;
    client->streamWithCommandData(toJSON(command).dump(), sink,
                                  KORVELRuntimeErrorReply([replied](std::exception_ptr) { replied.succeed(true); }, {nullptr}));
    // The reply, with or without an error, marks the end of the stream, so the events are read
    // after it.
    ASSERT_TRUE(replied.waitFor(60s));
    const auto events = sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::failed);
    EXPECT_NE(events.back().message.value_or("").find("changed on disk"), std::string::npos) << events.back().message.value_or("");
    // Signal 0 delivers nothing and merely tests that the process exists; the new client below
    // then shows that it also serves.
    EXPECT_EQ(::kill(pid(), 0), 0) << "the service is still running";
    EXPECT_TRUE(answersANewClient());
}

}  // namespace
}  // namespace korvel::runtime::test
