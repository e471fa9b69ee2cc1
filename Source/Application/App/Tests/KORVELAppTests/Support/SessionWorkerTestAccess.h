#pragma once

#include <optional>

#include "KORVELPlatform/Async/OneShot.h"
#include "Runtime/SessionWorkerRuntimeClient.h"

namespace korvel {

// Reaches into a worker client where its public operations cannot yet: activating the worker
// the way a request does, watching what it says, writing a line to it, and its bookkeeping.
struct SessionWorkerRuntimeClientTestAccess {
    using Client = SessionWorkerRuntimeClient;

    // What a request issued now would do first, on the client's I/O queue: find or launch the
    // worker for the current generation (or the given one). Gives the worker's process id.
    static OneShot<std::int32_t> activate(Client& client, std::optional<std::uint64_t> generation = std::nullopt) {
        OneShot<std::int32_t> outcome;
        const std::uint64_t expected = generation ? *generation : currentGeneration(client);
        client.ioQueue_.post([&client, outcome, expected] {
            try {
                outcome.succeed(client.activeConnection(expected)->processID);
            } catch (...) {
                outcome.fail(std::current_exception());
            }
        });
        return outcome;
    }

    static std::uint64_t currentGeneration(Client& client) {
        std::lock_guard lock(client.mutex_);
        return client.lifecycleGeneration_;
    }

    static std::size_t terminationTargetCount(Client& client) {
        std::lock_guard lock(client.mutex_);
        return client.terminationTargets_.size();
    }

    // Fails the published worker `times` times over, as a broken line would.
    static void failPublished(Client& client, std::exception_ptr error, int times = 1) {
        std::shared_ptr<Client::Connection> published;
        {
            std::lock_guard lock(client.mutex_);
            published = client.connection_;
        }
        for (int i = 0; published && i < times; ++i) client.fail(published, error);
    }

    // Writes one request line to the published worker on the I/O queue; the write's error or none.
    static OneShot<std::exception_ptr> writeRequest(Client& client, SessionWorkerRequest request) {
        OneShot<std::exception_ptr> outcome;
        client.ioQueue_.post([&client, outcome, request = std::move(request)] {
            std::shared_ptr<Client::Connection> published;
            {
                std::lock_guard lock(client.mutex_);
                published = client.connection_;
            }
            try {
                if (!published) throw WorkerError(WorkerError::Case::unavailable);
                client.write(request, *published);
                outcome.succeed(nullptr);
            } catch (...) {
                outcome.succeed(std::current_exception());
            }
        });
        return outcome;
    }
};

}  // namespace korvel
