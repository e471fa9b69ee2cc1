// Round trips over the runtime's IPC transport: one call in flight at a time (latency-bound), and
// many in flight from one caller (throughput-bound). Reports calls per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCConnection.h"
#include "KORVELPlatform/IPC/IPCListener.h"
#include "KORVELPlatform/IPC/IPCSocket.h"

namespace {

using namespace korvel;

// Times calls between a client and an echo server that live in the same process and talk through a
// socket in a temporary folder. Two such pairs exist, one for each way of running server handlers,
// and a benchmark's second argument picks the pair. One benchmark waits for each reply before it
// sends again; the other sends from one thread while callbacks count replies and free places in a
// window. Pairs are fetched before the timed loops, so connecting is not measured.
struct Setup {
    explicit Setup(bool onReadingThread) {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-ipc-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        const auto path = folder / "bench.sock";
        IPCListenerOptions options;
        options.connection.handleCallsOnReadingThread = onReadingThread;
        listener = std::make_unique<IPCListener>(bindListeningSocket(path), serverPool,
                                                 [](IPCIncomingCall call) { call.reply.succeed(call.arguments); }, options);
        client = IPCConnection::connect(path, clientPool);
    }
    std::filesystem::path folder;
    ThreadPool serverPool{4};
    ThreadPool clientPool{2};
    std::unique_ptr<IPCListener> listener;
    std::unique_ptr<IPCConnection> client;

    // The client closes before the listener, and both before the folder with the socket path is
    // removed. The pools they were given are members, so they outlive this body.
    ~Setup() {
        client.reset();
        listener.reset();
        std::filesystem::remove_all(folder);
    }
};

// Server handlers on the executor (the default), or on the reading thread.
Setup& setup(bool onReadingThread) {
    // The first call builds both pairs, whichever is asked for; later calls reuse them until the
    // program exits.
    static Setup onExecutor(false);
    static Setup onReader(true);
    return onReadingThread ? onReader : onExecutor;
}

void RoundTripOneInFlight(benchmark::State& state) {
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    auto& s = setup(state.range(1) != 0);
    for (auto _ : state) {
        auto reply = s.client->call("echo", payload);
        benchmark::DoNotOptimize(reply.wait());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is used because the calling thread mostly sleeps in wait while pool threads do the
// work.
BENCHMARK(RoundTripOneInFlight)->ArgsProduct({{64, 4096}, {0, 1}})->ArgNames({"bytes", "onReadingThread"})->UseRealTime();

void RoundTripManyInFlight(benchmark::State& state) {
    const std::string payload(64, 'p');
    const int window = static_cast<int>(state.range(0));
    auto& s = setup(state.range(1) != 0);
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0;
    std::int64_t calls = 0;
    for (auto _ : state) {
        {
            std::unique_lock lock(mutex);
            // With a window of 16, the 17th call waits here for a callback. The lock ends with
            // this block, so callbacks can take the mutex during the call.
            changed.wait(lock, [&] { return inFlight < window; });
            ++inFlight;
        }
        s.client->call("echo", payload, [&](IPCOutcome) {
            std::lock_guard lock(mutex);
            --inFlight;
            changed.notify_one();
        });
        ++calls;
    }
    std::unique_lock lock(mutex);
    // Callbacks hold references to these locals, so the function must not return until the last
    // one has run.
    changed.wait(lock, [&] { return inFlight == 0; });
    state.SetItemsProcessed(calls);
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(RoundTripManyInFlight)->ArgsProduct({{16, 128}, {0, 1}})->ArgNames({"window", "onReadingThread"})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
