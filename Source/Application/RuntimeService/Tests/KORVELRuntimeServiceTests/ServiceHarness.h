#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELRuntimeService/RuntimeService.h"
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"

namespace korvel::runtime::test {

// A command of `kind` with protocol version 16 and a fresh request identifier.
RuntimeCommand commandOf(RuntimeCommandKind kind);
RuntimeCommand loadCommand(const std::string& modelID, const std::string& revision);

// The model library's generic loading with the shared fixture tokenizer (parsed once per
// process), counting its calls; a load can be held at a gate or made to fail.
class CountingLoaders final {
public:
    MLXModelLoaders loaders();

    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // Every load waits for it when set.
    std::optional<OneShot<bool>> gate;
    // Told when a load has started.
    OneShot<bool> started;

private:
    ThreadPool blocking_{2};
};

// Installs the tiny Llama checkpoint under the test's storage root as `modelID`.
fixtures::TinyLlamaInstallation installTinyModel(const std::string& modelID = "CM-TINY-LLAMA-1");

// A runtime service on a test executor. Steps run on the test thread as `run…` drives them; work
// the model library does on its own threads is waited for in real time.
class ServiceHarness final {
public:
    // `options.executor` is set to the harness's executor; the machine has 64 GiB unless said.
    explicit ServiceHarness(RuntimeServiceOptions options);
    ~ServiceHarness();

    // What a sent command answered: its event, or the description of its error.
    struct Reply {
        std::optional<RuntimeEvent> event;
        std::optional<std::string> error;
    };
    // Sends without driving the executor.
    OneShot<Reply> sendLater(const std::string& commandData);
    OneShot<Reply> sendLater(const RuntimeCommand& command);
    // Sends and drives until the reply.
    Reply sendData(const std::string& commandData);
    // The reply event; fails the test on an error reply.
    RuntimeEvent send(const RuntimeCommand& command);
    // The direct cancel call.
    bool cancel(const UUID& requestID);
    // Starts a stream without driving the executor; the one-shot holds the reply: nothing, or the
    // description of its error.
    OneShot<std::optional<std::string>> streamLater(std::shared_ptr<KORVELRuntimeEventSink> sink, const std::string& commandData);
    OneShot<std::optional<std::string>> streamLater(std::shared_ptr<KORVELRuntimeEventSink> sink, const RuntimeCommand& command);
    // Streams and drives until the reply.
    std::optional<std::string> stream(std::shared_ptr<KORVELRuntimeEventSink> sink, const RuntimeCommand& command);

    // Drives the executor until `done` holds, failing the test after `limit` of real time.
    void runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
    template <class T>
    T await(const OneShot<T>& outcome) {
        runUntil([&] { return outcome.isDecided(); });
        return outcome.wait();
    }

    TestExecutor executor;
    std::unique_ptr<RuntimeService> service;
};

}  // namespace korvel::runtime::test
