/*
 * Answers runtime calls from scripts that a test sets, and logs them as they are made. Most
 * asynchronous calls go through a plain function that records the call and picks up a gate held
 * for its name, then hands both to a static coroutine that waits for the gate and produces the
 * answer. Commands are answered by `respond` or defaultReply, preflight and queue status by
 * `preflightOutcome`, and generation by `stream`. The mutex guards the log, the gates and the
 * copying of scripts, and it is released before a script runs.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/OneShot.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/RuntimeServing.h"

namespace korvel::test {

// A runtime in the test process whose every answer the test scripts. Each call is logged as its
// name and argument ("configureMemory 4294967296", "negotiate"), then answered by `respond`,
// which returns the reply or throws. Without a script a command gets the reply of its kind with
// the argument as text (negotiate → negotiated, configureMemory → memoryConfigured "<bytes>", …);
// configureFallback echoes the model identifier alone, or "none" when it clears the fallback.
// `hold(name)` keeps the next call of that name open until the test releases it.
//
// Thread-safe; the tasks it returns run on their awaiter's executor.
class ScriptedRuntimeServing final : public RuntimeServing {
public:
    // `argument` is empty for a call that has none; several values are joined with spaces, as in
    // "model revision".
    struct Call {
        std::string name;
        std::string argument;
    };

    // Looked up when the command gets to its answer, so a script set while the call is held by a
    // gate still applies to it.
    std::function<RuntimeEvent(const Call&)> respond;
    // What `preflight` and `queueStatus` answer (the call's argument is the request identifier);
    // without it they throw RuntimeClientError(serviceUnavailable).
    std::function<RuntimePreflightOutcome(const Call&)> preflightOutcome;
    // The BrightArc options each preflight carried (their canonical JSON), in call order.
    std::vector<std::optional<std::string>> preflightBrightArcConfigurations;
    // The media each preflight carried, in call order.
    std::vector<std::vector<RuntimeMediaReference>> preflightMedia;
    // Makes `cancel` throw this error once it is awaited.
    std::exception_ptr cancelError;
    // The events a generation stream yields, then its end (`end` null: finished). Without it
    // `streamGeneration` throws RuntimeClientError(serviceUnavailable).
    struct ScriptedStream {
        std::vector<RuntimeEvent> events;
        std::exception_ptr end;
    };
    // Runs inside `streamGeneration` itself, before the caller has the stream, so an exception
    // from the script leaves that call directly.
    std::function<ScriptedStream(const Call&)> stream;
    // What the terminations answer.
    bool terminationConfirmed = true;
    // Handed out as it stands by `workerMemorySample`, which neither logs the call nor looks for a
    // gate.
    std::optional<RuntimeWorkerMemorySample> memorySample;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::size_t count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // Compares the bare name, so count("configureMemory") includes the calls for every byte
        // value.
        for (const auto& call : names_) n += call == name ? 1 : 0;
        return n;
    }

    // The next call named `name` waits until the returned gate is opened (succeed) or failed.
    OneShot<std::monostate> hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        OneShot<std::monostate> gate;
        // A name has one gate at a time: a second hold before the call arrives replaces the first,
        // and then no call waits for the earlier gate.
        gates_[name] = gate;
        return gate;
    }

    RuntimeMemoryLeaseHandler leaseHandler;
    // This call cannot wait, so a gate held for its name is used up by `record` without effect.
    // The handler is kept for the test to invoke.
    void setMemoryLeaseHandler(RuntimeMemoryLeaseHandler handler) override {
        record({"setMemoryLeaseHandler", ""});
        leaseHandler = std::move(handler);
    }

    Task<RuntimeEvent> negotiate() override { return command({"negotiate", ""}); }
    Task<RuntimeEvent> load(std::string modelID, std::string revision) override { return command({"load", modelID + " " + revision}); }
    Task<RuntimePreflightOutcome> preflight(std::string, std::string, std::string, std::vector<RuntimeMediaReference> media, std::int64_t,
                                            UUID requestID, UUID, std::optional<RuntimeReasoningRequest>,
                                            std::optional<RuntimeBrightArcRequest> brightArc, std::optional<std::string>) override {
        {
            // Both lists grow under one lock, so the same index belongs to the same preflight in
            // each. They are filled even when no outcome is scripted and the call ends in an
            // error. The block has to close before `outcome`, which locks the same non-recursive
            // mutex.
            std::lock_guard lock(mutex_);
            preflightMedia.push_back(std::move(media));
            preflightBrightArcConfigurations.push_back(brightArc ? std::optional<std::string>(brightArc->configurationJSON) : std::nullopt);
        }
        return outcome({"preflight", requestID.uuidString()});
    }
    Task<RuntimePreflightOutcome> queueStatus(UUID requestID) override { return outcome({"queueStatus", requestID.uuidString()}); }
    // The answer is 0 whatever the session; only the log and a possible gate tell one call from
    // another.
    Task<std::int64_t> invalidateQueuedRequests(UUID sessionID) override { return counted({"invalidateQueuedRequests", sessionID.uuidString()}); }
    Task<RuntimeEvent> unload(std::string modelID, std::string revision) override { return command({"unload", modelID + " " + revision}); }
    Task<bool> cancel(UUID requestID) override {
        if (cancelError) {
            record({"cancel", requestID.uuidString()});
            return failing(cancelError);
        }
        // A cancel shares its answer with the terminations, so setting `terminationConfirmed` to
        // false makes cancels answer false too.
        return answered({"cancel", requestID.uuidString()});
    }
    Task<RuntimeEvent> configureMemory(std::uint64_t bytes) override { return command({"configureMemory", std::to_string(bytes)}); }
    Task<RuntimeEvent> configureExternalMemoryHeadroom(std::uint64_t bytes) override {
        return command({"configureExternalMemoryHeadroom", std::to_string(bytes)});
    }
    Task<RuntimeEvent> configureFallback(std::optional<std::string> modelID, std::optional<std::string> revision) override {
        // A missing value is written as "-", so clearing the fallback logs "configureFallback -
        // -"; defaultReply relies on this mark to answer "none".
        return command({"configureFallback", modelID.value_or("-") + " " + revision.value_or("-")});
    }
    Task<RuntimeEvent> configureModelRetention(std::string modelID, std::string revision, bool keep) override {
        return command({"configureModelRetention", modelID + " " + revision + (keep ? " keep" : " drop")});
    }
    std::optional<RuntimeWorkerMemorySample> workerMemorySample() override { return memorySample; }
    Task<RuntimeEvent> reconnect() override { return command({"reconnect", ""}); }
    bool terminateWorker() override {
        record({"terminateWorker", ""});
        return terminationConfirmed;
    }
    Task<bool> terminateWorkerAndWait() override { return answered({"terminateWorkerAndWait", ""}); }
    AsyncStream<RuntimeEvent> streamGeneration(std::string, std::string, std::string, std::vector<RuntimeMediaReference>, std::int64_t,
                                               UUID requestID, UUID, std::optional<RuntimeReasoningRequest>,
                                               std::optional<RuntimeBrightArcRequest>, std::optional<std::string>) override {
        const Call call{"streamGeneration", requestID.uuidString()};
        // Logged before the script is looked up, so a generation refused for want of a script
        // still counts as a call.
        record(call);
        std::function<ScriptedStream(const Call&)> script;
        {
            std::lock_guard lock(mutex_);
            script = stream;
        }
        if (!script) throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable);
        ScriptedStream scripted = script(call);
        auto [events, continuation] = AsyncStream<RuntimeEvent>::make();
        // All events and the end are put in before the stream is returned, so the reader gets them
        // without the script running any further.
        for (auto& event : scripted.events) continuation.yield(std::move(event));
        continuation.finish(scripted.end);
        return std::move(events);
    }

    // The reply a command gets without a script.
    static RuntimeEvent defaultReply(const Call& call) {
        static const std::map<std::string, RuntimeEventKind> kinds = {
            {"negotiate", RuntimeEventKind::negotiated},
            {"load", RuntimeEventKind::ready},
            {"unload", RuntimeEventKind::unloaded},
            {"configureMemory", RuntimeEventKind::memoryConfigured},
            {"configureExternalMemoryHeadroom", RuntimeEventKind::memoryConfigured},
            {"configureFallback", RuntimeEventKind::fallbackConfigured},
            {"configureModelRetention", RuntimeEventKind::modelRetentionConfigured},
            {"reconnect", RuntimeEventKind::negotiated},
        };
        RuntimeEvent event;
        // The ID is a fresh random one and matches nothing the caller sent; a test that compares
        // request IDs needs its own `respond`.
        event.requestID = UUID::random();
        auto kind = kinds.find(call.name);
        // A name outside the table is answered with `failed` instead of an exception.
        event.kind = kind == kinds.end() ? RuntimeEventKind::failed : kind->second;
        if (!call.argument.empty()) event.text = call.argument;
        if (call.name == "configureFallback") {
            // Keeps the text before the first space: "m1 r2" gives "m1", and "- -" gives "-",
            // which becomes "none".
            const std::string modelID = call.argument.substr(0, call.argument.find(' '));
            event.text = modelID == "-" ? "none" : modelID;
        }
        return event;
    }

private:
    // Logs the call and removes its gate under the same lock, so only one call can get a given
    // gate. After hold("load"), the first load waits and the second goes straight through.
    std::optional<OneShot<std::monostate>> record(const Call& call) {
        std::lock_guard lock(mutex_);
        log_.push_back(call.argument.empty() ? call.name : call.name + " " + call.argument);
        names_.push_back(call.name);
        auto gate = gates_.find(call.name);
        if (gate == gates_.end()) return std::nullopt;
        auto held = gate->second;
        gates_.erase(gate);
        return held;
    }
    RuntimeEvent reply(const Call& call) {
        std::function<RuntimeEvent(const Call&)> script;
        {
            std::lock_guard lock(mutex_);
            // The script is copied out and called without the lock, so it may itself use calls(),
            // count() or hold(), which would otherwise deadlock on the mutex.
            script = respond;
        }
        return script ? script(call) : defaultReply(call);
    }

    // Not a coroutine, so the call is logged at the moment it is made, whether or not its task has
    // been awaited yet. The log therefore keeps the order of the calls.
    Task<RuntimeEvent> command(Call call) {
        auto gate = record(call);
        return commandBody(this, std::move(call), std::move(gate));
    }
    // The coroutine takes its arguments by value so that they live in its own frame across the
    // wait. `self` is a bare pointer, so the runtime has to outlive the tasks it returned.
    static Task<RuntimeEvent> commandBody(ScriptedRuntimeServing* self, Call call, std::optional<OneShot<std::monostate>> gate) {
        if (gate) co_await *gate;
        co_return self->reply(call);
    }
    Task<bool> answered(Call call) {
        auto gate = record(call);
        return answeredBody(this, std::move(gate));
    }
    static Task<bool> answeredBody(ScriptedRuntimeServing* self, std::optional<OneShot<std::monostate>> gate) {
        if (gate) co_await *gate;
        // Read after the gate opens, so a test can still change the answer while the call is held.
        co_return self->terminationConfirmed;
    }
    Task<std::int64_t> counted(Call call) {
        auto gate = record(call);
        return countedBody(std::move(gate));
    }
    static Task<std::int64_t> countedBody(std::optional<OneShot<std::monostate>> gate) {
        if (gate) co_await *gate;
        co_return 0;
    }
    Task<RuntimePreflightOutcome> outcome(Call call) {
        auto gate = record(call);
        std::function<RuntimePreflightOutcome(const Call&)> script;
        {
            std::lock_guard lock(mutex_);
            // Unlike `respond`, this script is fixed when the call is made; replacing it while the
            // call is held does not change the answer.
            script = preflightOutcome;
        }
        // Without a script the task fails without waiting, although `record` has already used up a
        // gate held for this name.
        if (!script) return unavailable<RuntimePreflightOutcome>();
        return outcomeBody(std::move(call), std::move(script), std::move(gate));
    }
    static Task<RuntimePreflightOutcome> outcomeBody(Call call, std::function<RuntimePreflightOutcome(const Call&)> script,
                                                     std::optional<OneShot<std::monostate>> gate) {
        if (gate) co_await *gate;
        co_return script(call);
    }
    static Task<bool> failing(std::exception_ptr error) {
        std::rethrow_exception(error);
        // Never reached, but the co_return makes this a coroutine, so the error is delivered
        // through the task and not thrown at the caller of `cancel`.
        co_return false;
    }
    template <class T>
    static Task<T> unavailable() {
        throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable);
        // Serves the same purpose as in `failing`, and it requires T to be default-constructible.
        co_return T{};
    }

    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::vector<std::string> names_;
    std::map<std::string, OneShot<std::monostate>> gates_;
};

}  // namespace korvel::test
