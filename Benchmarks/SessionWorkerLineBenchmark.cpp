// The worker's per-event path: a runtime event's JSON bytes decoded and written as one `event`
// line, and the framing of input that arrives in pipe-sized reads (many short request lines, and
// one long line in 4 KiB pieces, which must cost time in proportion to its bytes).

#include <string>

#include <benchmark/benchmark.h>

#include "KORVELCore/WorkerProtocol/SessionWorkerDispatcher.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerEventSink.h"
#include "KORVELPlatform/Async/TestExecutor.h"

using namespace korvel;

namespace {

// Replies within the call itself and sends no event to the sink, so the timings hold the worker's
// own work and no model's.
class NullRuntime final : public KORVELRuntimeXPCProtocol {
public:
    void sendWithCommandData(std::string, KORVELRuntimeDataReply reply) override { reply(std::nullopt, nullptr); }
    void streamWithCommandData(std::string, std::shared_ptr<KORVELRuntimeEventSink>, KORVELRuntimeErrorReply reply) override {
        reply(nullptr);
    }
    void cancelWithRequestID(UUID, KORVELRuntimeBooleanReply reply) override { reply(false); }
};

// The writer keeps a reference to the counter, so the counter must outlive it; both benchmarks
// declare bytes before the object that holds the writer.
std::shared_ptr<SessionWorkerLineWriter> countingWriter(std::size_t& bytes) {
    return std::make_shared<SessionWorkerLineWriter>([&bytes](std::string_view line) {
        bytes += line.size();
        return true;
    });
}

void EventToLine(benchmark::State& state) {
    TestExecutor executor;
    std::size_t bytes = 0;
    SessionWorkerEventSink sink(UUID::random(), 1, UUID::random(), countingWriter(bytes),
                                std::make_shared<SessionWorkerPendingLeases>(executor));
    RuntimeEvent event;
    event.protocolVersion = 16;
    event.requestID = UUID::random();
    event.sequence = 41;
    event.kind = RuntimeEventKind::token;
    event.text = " the model thinks about it";
    // Serialised once, outside the loop, so building the JSON is not timed; each iteration
    // delivers these same bytes, sequence 41 included.
    const std::string data = toJSON(event).dump();
    for (auto _ : state) sink.receiveWithEventData(data, KORVELReplyBlock<bool>([](bool) {}, {false}));
    state.SetItemsProcessed(state.iterations());
    // These are the bytes of the lines written, not of the event JSON taken in.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(EventToLine);

void LongLineInSmallReads(benchmark::State& state) {
    TestExecutor executor;
    std::size_t bytes = 0;
    const UUID session = UUID::random();
    RuntimeCommand command;
    command.protocolVersion = 16;
    command.requestID = UUID::random();
    command.kind = RuntimeCommandKind::generate;
    command.sessionID = session;
    command.prompt = std::string(static_cast<std::size_t>(state.range(0)), 'p');
    command.maxTokens = 8;
    const std::string line = *sessionWorkerLine(SessionWorkerRequest{UUID::random(), command, true});
    for (auto _ : state) {
        // A new dispatcher for each iteration keeps buffered input from carrying over; its
        // construction is timed too.
        SessionWorkerDispatcher worker(session, 1, std::make_shared<NullRuntime>(), countingWriter(bytes), executor);
        // substr shortens the last piece to what is left. A 1 MiB prompt alone fills 256 pieces,
        // and the JSON around it needs at least one more.
        for (std::size_t offset = 0; offset < line.size(); offset += 4096) worker.receive(std::string_view(line).substr(offset, 4096));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
// Prompts of 1 MiB and 8 MiB: with linear framing both show about the same bytes per second, while
// quadratic cost would cut the rate to about an eighth at the larger size.
BENCHMARK(LongLineInSmallReads)->Arg(1 << 20)->Arg(8 << 20);

}  // namespace

BENCHMARK_MAIN();
