// Events per second of one streamed generation over the runtime's socket: the real service
// process, the tiny fixture Llama, 2,048 generated tokens, a client sink that answers at once. In
// the same run it measures the two things such a stream is made of, (a) bare sink back-calls over
// a socket and (b) the same generation's events in process, and states the socket rate as a ratio
// to their serial limit 1 / (1/a + 1/b). Runs that stop before 2,048 tokens are discarded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "KORVELBuildPaths.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeEventSinkProxy.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCClient.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCMethods.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCConnection.h"
#include "KORVELPlatform/IPC/IPCListener.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELRuntimeService/RuntimeEventEncoding.h"
#include "KORVELRuntimeService/RuntimeService.h"
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"

using namespace korvel;
using namespace korvel::runtime;
using fixtures::TinyLlamaInstallation;
using fixtures::installTinyLlama;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t generatedTokens = 2048;
constexpr int attempts = 3;
constexpr int backCalls = 20000;
constexpr double aim = 0.7;

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// Answers every event and every lease at once, counting the events and keeping the last.
class ImmediateSink final : public KORVELRuntimeEventSink {
public:
    void receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) override {
        ++events;
        last = std::move(eventData);
        reply(true);
    }
    void reserveMemoryWithRequestData(std::string, KORVELReplyBlock<bool> reply) override { reply(true); }

    std::atomic<std::int64_t> events{0};
    std::string last;
};

RuntimeCommand commandOf(RuntimeCommandKind kind, const TinyLlamaInstallation& tiny) {
    RuntimeCommand command;
    command.protocolVersion = RuntimeContract::protocolVersion;
    command.requestID = UUID::random();
    command.kind = kind;
    command.modelID = tiny.modelID;
    command.revision = tiny.revision;
    return command;
}

RuntimeEvent send(KORVELRuntimeXPCProtocol& runtime, const RuntimeCommand& command) {
    OneShot<RuntimeEvent> answer;
    runtime.sendWithCommandData(toJSON(command).dump(), KORVELRuntimeDataReply(
                                                            [answer](std::optional<std::string> data, std::exception_ptr error) {
                                                                if (error) {
                                                                    answer.fail(error);
                                                                } else {
                                                                    answer.succeed(decodeJSONText<RuntimeEvent>(data.value_or("")));
                                                                }
                                                            },
                                                            {std::nullopt, nullptr}));
    return answer.wait();
}

// One preflighted generation of `generatedTokens` streamed through `runtime`: events per second
// from the stream call to its reply, or nothing when the generation stopped early or failed.
std::optional<double> streamOnce(KORVELRuntimeXPCProtocol& runtime, const TinyLlamaInstallation& tiny) {
    RuntimeCommand command = commandOf(RuntimeCommandKind::preflight, tiny);
    command.sessionID = UUID::random();
    command.prompt = "Write a long story about a lighthouse.";
    command.maxTokens = generatedTokens;
    if (send(runtime, command).kind != RuntimeEventKind::preflighted) return std::nullopt;
    command.kind = RuntimeCommandKind::generate;

    auto sink = std::make_shared<ImmediateSink>();
    OneShot<bool> replied;
    const auto started = Clock::now();
    runtime.streamWithCommandData(toJSON(command).dump(), sink,
                                  KORVELRuntimeErrorReply([replied](std::exception_ptr error) { replied.succeed(!error); }, {nullptr}));
    const bool clean = replied.wait();
    const auto elapsed = Clock::now() - started;
    const auto last = decodeJSONText<RuntimeEvent>(sink->last);
    if (!clean || last.kind != RuntimeEventKind::completed || !last.generationMetrics ||
        last.generationMetrics->generationTokenCount != generatedTokens) {
        return std::nullopt;
    }
    return static_cast<double>(sink->events.load()) / seconds(elapsed);
}

// (a): a service object that, for one stream call, calls the passed sink back `backCalls` times,
// each after the previous answer, with an event's worth of bytes: the transport alone.
double backCallsPerSecond(const std::filesystem::path& folder, const std::string& eventData) {
    ThreadPool serverPool(4), clientPool(4);
    IPCListenerOptions options;
    options.connection.handleCallsOnReadingThread = true;
    const auto path = folder / "backcalls.sock";
    IPCListener listener(bindListeningSocket(path), serverPool, [&eventData](IPCIncomingCall call) {
        auto sink = std::make_shared<KORVELRuntimeEventSinkProxy>(*call.passedObject);
        auto remaining = std::make_shared<std::atomic<int>>(backCalls);
        auto next = std::make_shared<std::function<void()>>();
        *next = [sink, remaining, next, reply = call.reply, &eventData] {
            if (remaining->fetch_sub(1) == 0) {
                reply.succeed("");
                *next = nullptr;
                return;
            }
            sink->receiveWithEventData(eventData, KORVELReplyBlock<bool>([next](bool) { (*next)(); }, {false}));
        };
        (*next)();
    }, options);
    auto client = std::make_shared<KORVELRuntimeXPCClient>(IPCConnection::connect(path, clientPool));
    auto sink = std::make_shared<ImmediateSink>();
    double fastest = 0;
    for (int i = 0; i < attempts; ++i) {
        OneShot<bool> done;
        const auto started = Clock::now();
        client->streamWithCommandData("{}", sink, KORVELRuntimeErrorReply([done](std::exception_ptr) { done.succeed(true); }, {nullptr}));
        done.wait();
        fastest = std::max(fastest, backCalls / seconds(Clock::now() - started));
    }
    return fastest;
}

}  // namespace

int main(int argc, char** argv) {
    if (!models::fixtures::fixturesConfigured()) {
        std::printf("RuntimeServiceStream: no fixtures folder; nothing measured.\n");
        return 0;
    }
    const std::filesystem::path program =
        argc > 1 ? argv[1] : std::filesystem::path(KORVEL_PROGRAMS_DIR) / "KORVELTessaryVIVErodoro";
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-stream-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    for (const char* name : {"storage", "runtime", "resources"}) std::filesystem::create_directories(folder / name);
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    ::setenv("KORVEL_STORAGE_ROOT", (folder / "storage").c_str(), 1);
    ::setenv("KORVEL_RESOURCES_DIR", (folder / "resources").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
    const TinyLlamaInstallation tiny = installTinyLlama(folder / "storage", folder / "resources");

    // (b) The same generation in process, and the real service process started alone (it binds
    // the socket in our runtime folder). Their attempts alternate so that both meet the same load
    // of a shared machine.
    std::optional<double> inProcess;
    std::optional<double> overSocket;
    {
        ThreadPool pool(4);
        RuntimeServiceOptions serviceOptions;
        serviceOptions.machineMemoryBytes = 64ULL << 30;
        serviceOptions.catalogue = CuratedModelCatalogue{1, "terms-test", {tiny.model}};
        serviceOptions.executor = &pool;
        RuntimeService local(std::move(serviceOptions));
        const bool localReady = send(local, commandOf(RuntimeCommandKind::load, tiny)).kind == RuntimeEventKind::ready;

        ChildProcessOptions options;
        options.executable = program.string();
        options.pipeStandardInput = options.pipeStandardOutput = false;
        ChildProcess service = ChildProcess::spawn(options);
        const auto socket = folder / "runtime" / "KORVELTessary" / "runtime.sock";
        for (int i = 0; i < 2000 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ThreadPool clientPool(4);
        std::unique_ptr<KORVELRuntimeXPCClient> client;
        try {
            client = std::make_unique<KORVELRuntimeXPCClient>(IPCConnection::connect(socket, clientPool));
            if (send(*client, commandOf(RuntimeCommandKind::load, tiny)).kind != RuntimeEventKind::ready) client.reset();
        } catch (const std::exception& error) {
            std::printf("RuntimeServiceStream: the service could not be reached (%s).\n", error.what());
        }
        const auto keepFastest = [](std::optional<double>& fastest, std::optional<double> rate) {
            if (rate && (!fastest || *rate > *fastest)) fastest = rate;
        };
        for (int i = 0; i < attempts; ++i) {
            if (localReady) keepFastest(inProcess, streamOnce(local, tiny));
            if (client) keepFastest(overSocket, streamOnce(*client, tiny));
        }
    }

    // (a) Bare back-calls with a token event's bytes.
    RuntimeEvent token;
    token.protocolVersion = RuntimeContract::protocolVersion;
    token.requestID = UUID::random();
    token.sequence = 1000;
    token.kind = RuntimeEventKind::token;
    token.text = " lighthouse";
    const double backCallRate = backCallsPerSecond(folder, encodeRuntimeEvent(token));
    std::filesystem::remove_all(folder);

    if (!inProcess || !overSocket) {
        std::printf("RuntimeServiceStream: no complete %lld-token run (in process: %s, over the socket: %s).\n",
                    static_cast<long long>(generatedTokens), inProcess ? "yes" : "no", overSocket ? "yes" : "no");
        return 0;
    }
    const double limit = 1.0 / (1.0 / backCallRate + 1.0 / *inProcess);
    std::printf("RuntimeServiceStream: %.0f events/s over the socket; back-calls %.0f/s (a), in process %.0f events/s (b); "
                "serial limit %.0f events/s; ratio %.2f (aim %.1f)\n",
                *overSocket, backCallRate, *inProcess, limit, *overSocket / limit, aim);
    return 0;
}
