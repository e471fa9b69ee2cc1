/*
 * Queues the calls that reach a scripted runtime service, so that a test thread can take each one
 * and answer it through its stored reply. The three entry points add to a queue of their own kind
 * and signal `arrived_`; the `next…` methods wait on that signal and move the oldest entry out.
 * The free functions build events and push them into a client's sink, blocking until it answers.
 * The launcher joins a client to the service over a socket pair and keeps both the server
 * connections and the child processes for the test to reach.
 */
#include "Support/ScriptedRuntimeService.h"

#include <stdexcept>
#include <sys/socket.h>

#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCServiceAdapter.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELPlatform/Async/OneShot.h"

namespace korvel::test {

void ScriptedRuntimeService::sendWithCommandData(std::string commandData, KORVELRuntimeDataReply reply) {
    // Decoding comes first because `commandData` is moved into the queue entry below, and it keeps
    // the parsing outside the lock.
    auto command = decodeJSONText<RuntimeCommand>(commandData);
    std::lock_guard lock(mutex_);
    ++calls_;
    sends_.push_back({std::move(command), std::move(commandData), std::move(reply)});
    // One condition variable serves all three queues, so every waiter is woken: waking a single
    // one could pick a thread that waits for another kind of call and leave the right one asleep.
    arrived_.notify_all();
}

void ScriptedRuntimeService::streamWithCommandData(std::string commandData, std::shared_ptr<KORVELRuntimeEventSink> eventSink,
                                                   KORVELRuntimeErrorReply reply) {
    auto command = decodeJSONText<RuntimeCommand>(commandData);
    std::lock_guard lock(mutex_);
    ++calls_;
    streams_.push_back({std::move(command), std::move(commandData), std::move(eventSink), std::move(reply)});
    arrived_.notify_all();
}

void ScriptedRuntimeService::cancelWithRequestID(UUID requestID, KORVELRuntimeBooleanReply reply) {
    std::lock_guard lock(mutex_);
    ++calls_;
    ++cancelCalls_;
    cancels_.push_back({requestID, std::move(reply)});
    arrived_.notify_all();
}

template <class T>
T ScriptedRuntimeService::take(std::deque<T>& queue, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any waiting, so a call that came earlier is taken at once.
    // It is checked again after each wake, so a call of another kind does not end the wait.
    if (!arrived_.wait_for(lock, limit, [&] { return !queue.empty(); })) {
        throw std::runtime_error("the scripted service got no such call in time");
    }
    T value = std::move(queue.front());
    queue.pop_front();
    return value;
}

ScriptedRuntimeService::Send ScriptedRuntimeService::nextSend(std::chrono::milliseconds limit) { return take(sends_, limit); }
ScriptedRuntimeService::Stream ScriptedRuntimeService::nextStream(std::chrono::milliseconds limit) {
    return take(streams_, limit);
}
ScriptedRuntimeService::Cancel ScriptedRuntimeService::nextCancel(std::chrono::milliseconds limit) {
    return take(cancels_, limit);
}

// Counts arrivals of every kind, including calls that the test has already taken from the queues.
std::size_t ScriptedRuntimeService::callCount() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t ScriptedRuntimeService::cancelCount() const {
    std::lock_guard lock(mutex_);
    return cancelCalls_;
}

RuntimeEvent replyEvent(const RuntimeCommand& command, RuntimeEventKind kind) {
    return streamEvent(command.requestID, 0, kind);
}

RuntimeEvent streamEvent(const UUID& requestID, std::int64_t sequence, RuntimeEventKind kind) {
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = requestID;
    event.sequence = sequence;
    event.kind = kind;
    if (kind == RuntimeEventKind::completed) {
        event.generationMetrics = RuntimeGenerationMetrics{3, 2, 0.1, 0.2, RuntimeGenerationStopReason::stop};
    }
    if (kind == RuntimeEventKind::token) event.text = "word";
    return event;
}

std::string eventData(const RuntimeEvent& event) { return toJSON(event).dump(); }

namespace {
bool waitForAnswer(const OneShot<bool>& answer) {
    // An empty value means that the time ran out, while a contained false is a real answer; only
    // the first one throws.
    const auto value = answer.waitFor(std::chrono::seconds(10));
    if (!value) throw std::runtime_error("the client's sink did not answer in time");
    return *value;
}
}  // namespace

bool deliverData(KORVELRuntimeEventSink& sink, std::string data) {
    OneShot<bool> answer;
    // The lambda keeps its own copy of `answer`, so a late reply still has something to complete
    // after a timeout has ended this function. Since the wait blocks this thread, a reply that is
    // not given during the call has to come from another one.
    sink.receiveWithEventData(std::move(data), KORVELReplyBlock<bool>([answer](bool taken) { answer.succeed(taken); }, {false}));
    return waitForAnswer(answer);
}

bool deliver(KORVELRuntimeEventSink& sink, const RuntimeEvent& event) { return deliverData(sink, eventData(event)); }

bool requestMemory(KORVELRuntimeEventSink& sink, std::string requestData) {
    OneShot<bool> answer;
    sink.reserveMemoryWithRequestData(std::move(requestData),
                                      KORVELReplyBlock<bool>([answer](bool granted) { answer.succeed(granted); }, {false}));
    return waitForAnswer(answer);
}

ScriptedServiceLauncher::ScriptedServiceLauncher(std::shared_ptr<ScriptedRuntimeService> service, Executor& serverExecutor)
    : service_(std::move(service)), serverExecutor_(serverExecutor) {}

ScriptedServiceLauncher::~ScriptedServiceLauncher() {
    for (auto& server : servers_) server->close();
}

LaunchedRuntimeService ScriptedServiceLauncher::launch(Executor& callbacks) {
    int fds[2];
    // Close-on-exec keeps both ends out of the child spawned below. If the child inherited them,
    // closing an end here would not look like a hang-up to the other side while the child lived.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    auto server = std::make_shared<IPCConnection>(FileDescriptor(fds[1]), serverExecutor_,
                                                  KORVELRuntimeXPCServiceAdapter(service_).handler());
    auto client = std::make_shared<IPCConnection>(FileDescriptor(fds[0]), callbacks);
    ChildProcessOptions options;
    // The child serves nothing; it sleeps for ten minutes so that the client has a real process
    // beside its connection.
    options.executable = "/bin/sleep";
    options.arguments = {"600"};
    options.pipeStandardInput = options.pipeStandardOutput = false;
    auto process = std::make_shared<ChildProcess>(ChildProcess::spawn(options));
    // Both lists grow together under one lock, so an index names the same launch in each. A launch
    // that throws earlier is not counted.
    std::lock_guard lock(mutex_);
    servers_.push_back(server);
    processes_.push_back(process);
    return {std::move(client), std::move(process)};
}

std::size_t ScriptedServiceLauncher::launchCount() const {
    std::lock_guard lock(mutex_);
    return processes_.size();
}

std::shared_ptr<ChildProcess> ScriptedServiceLauncher::process(std::size_t launch) const {
    std::lock_guard lock(mutex_);
    // Launches count from 0, and `at` throws std::out_of_range for one that has not happened.
    return processes_.at(launch);
}

std::shared_ptr<IPCConnection> ScriptedServiceLauncher::serverConnection(std::size_t launch) const {
    std::lock_guard lock(mutex_);
    return servers_.at(launch);
}

}  // namespace korvel::test
