/*
 * Drives a runtime service from a single test thread. A command becomes JSON text and goes to the
 * service with a callback that settles a one-shot; the blocking helpers then run the executor in
 * rounds until that one-shot is decided. The "later" variants only start the exchange, so queued
 * steps wait until something drives the executor. Model loads are wrapped so that a test can count
 * them, see them begin and hold them back.
 */
#include "ServiceHarness.h"

#include <gtest/gtest.h>

#include <thread>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/ModelError.h"

namespace korvel::runtime::test {

RuntimeCommand commandOf(RuntimeCommandKind kind) {
    RuntimeCommand command;
    command.protocolVersion = RuntimeContract::protocolVersion;
    command.requestID = UUID::random();
    command.kind = kind;
    return command;
}

RuntimeCommand loadCommand(const std::string& modelID, const std::string& revision) {
    RuntimeCommand command = commandOf(RuntimeCommandKind::load);
    command.modelID = modelID;
    command.revision = revision;
    return command;
}

namespace {

// Taking the gate by value keeps a handle to it in the coroutine frame for as long as the wait
// lasts.
Task<bool> passGate(OneShot<bool> gate) { co_return co_await gate; }

// Counting and signalling come before the gate, so a test can see that a load has begun while it
// is still held. The other arguments are copied into the frame, but `blocking` is a reference: its
// pool must outlive the load.
Task<std::shared_ptr<models::ModelContainer>> countedLoad(std::shared_ptr<std::atomic<int>> calls, std::optional<OneShot<bool>> gate,
                                                          OneShot<bool> started, Executor& blocking, std::filesystem::path directory) {
    ++*calls;
    started.succeed(true);
    if (gate) {
        // Only the gate's being settled matters here; the value it carries is dropped, so false
        // lets the load go on just as true does.
        Task<bool> passing = passGate(*gate);
        co_await std::move(passing);
    }
    // Reading the checkpoint happens on the pool, which leaves the test thread free to keep
    // running executor steps meanwhile.
    Task<std::shared_ptr<models::ModelContainer>> work = runOn(blocking, [directory] {
        return models::loadModelContainer(directory, models::fixtures::sharedQwen3TokenizerLoader());
    });
    co_return co_await std::move(work);
}

}  // namespace

MLXModelLoaders CountingLoaders::loaders() {
    MLXModelLoaders loaders;
    // The gate is copied when `loaders()` is called, so it has to be set before that; assigning it
    // later does not reach loaders already handed out. The counter is shared, so `calls` keeps
    // counting for all copies. The pool is captured by address, which ties the returned loaders to
    // the lifetime of this object.
    loaders.generic = [calls = calls, gate = gate, started = started, blocking = &blocking_](std::filesystem::path directory) {
        return countedLoad(calls, gate, started, *blocking, std::move(directory));
    };
    return loaders;
}

fixtures::TinyLlamaInstallation installTinyModel(const std::string& modelID) {
    return fixtures::installTinyLlama(KORVELStoragePaths::root(), {}, modelID);
}

ServiceHarness::ServiceHarness(RuntimeServiceOptions options) {
    options.executor = &executor;
    // Zero counts as unset and becomes 64 * 1073741824 = 68719476736 bytes; any other value is
    // kept.
    if (options.machineMemoryBytes == 0) options.machineMemoryBytes = 64 * 1073741824ULL;
    service = std::make_unique<RuntimeService>(std::move(options));
}

ServiceHarness::~ServiceHarness() {
    // Queued steps run while the service still exists. The service is then destroyed explicitly,
    // ahead of the executor it was given a pointer to.
    executor.runUntilIdle();
    service.reset();
}

// The callback's copy of the one-shot settles the one returned here. Error and data are looked at
// separately, so a reply with neither leaves both fields empty, which `send` reports as "no
// event".
OneShot<ServiceHarness::Reply> ServiceHarness::sendLater(const std::string& commandData) {
    OneShot<Reply> reply;
    service->sendWithCommandData(commandData, KORVELRuntimeDataReply(
                                                  [reply](std::optional<std::string> data, std::exception_ptr error) {
                                                      Reply answer;
                                                      if (error) answer.error = runtimeErrorDescription(error);
                                                      if (data) answer.event = decodeJSONText<RuntimeEvent>(*data);
                                                      reply.succeed(std::move(answer));
                                                  },
                                                  {std::nullopt, nullptr}));
    return reply;
}

OneShot<ServiceHarness::Reply> ServiceHarness::sendLater(const RuntimeCommand& command) {
    return sendLater(toJSON(command).dump());
}

ServiceHarness::Reply ServiceHarness::sendData(const std::string& commandData) { return await(sendLater(commandData)); }

// An expectation failure does not stop the function, so an error reply without an event records
// two failures: the error text, then "no event". The default event returned lets the calling test
// carry on.
RuntimeEvent ServiceHarness::send(const RuntimeCommand& command) {
    const Reply reply = await(sendLater(command));
    EXPECT_FALSE(reply.error) << *reply.error;
    if (!reply.event) {
        ADD_FAILURE() << "no event";
        return RuntimeEvent{};
    }
    return *reply.event;
}

bool ServiceHarness::cancel(const UUID& requestID) {
    OneShot<bool> answer;
    service->cancelWithRequestID(requestID, KORVELRuntimeBooleanReply([answer](bool value) { answer.succeed(value); }, {false}));
    return await(answer);
}

// An error is turned into text inside the callback; a null one settles the one-shot with an empty
// optional, which means the stream ended without error.
OneShot<std::optional<std::string>> ServiceHarness::streamLater(std::shared_ptr<KORVELRuntimeEventSink> sink,
                                                                const std::string& commandData) {
    OneShot<std::optional<std::string>> reply;
    service->streamWithCommandData(commandData, std::move(sink), KORVELRuntimeErrorReply(
                                                                      [reply](std::exception_ptr error) {
                                                                          std::optional<std::string> text;
                                                                          if (error) text = runtimeErrorDescription(error);
                                                                          reply.succeed(std::move(text));
                                                                      },
                                                                      {nullptr}));
    return reply;
}

OneShot<std::optional<std::string>> ServiceHarness::streamLater(std::shared_ptr<KORVELRuntimeEventSink> sink,
                                                                const RuntimeCommand& command) {
    return streamLater(std::move(sink), toJSON(command).dump());
}

std::optional<std::string> ServiceHarness::stream(std::shared_ptr<KORVELRuntimeEventSink> sink, const RuntimeCommand& command) {
    return await(streamLater(std::move(sink), command));
}

// Each round runs the executor, tests `done`, and only then looks at the clock, so even a zero
// limit gets one full round. The limit is checked between rounds and does not interrupt a step
// that is running.
void ServiceHarness::runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        executor.runUntilIdle();
        if (done()) return;
        if (std::chrono::steady_clock::now() > deadline) {
            // FAIL returns from the enclosing function, which must therefore be void. It leaves
            // this function only, not the test that called it.
            FAIL() << "gave up waiting";
            return;
        }
        // An idle executor may be waiting on a pool thread; the short sleep gives that thread time
        // without spinning.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace korvel::runtime::test
