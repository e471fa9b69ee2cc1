#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Runtime/KORVELRuntimeEventSink.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Logger.h"

namespace korvel::runtime::test {

inline constexpr std::uint64_t GiB = 1073741824ULL;
inline constexpr std::uint64_t MiB = 1048576ULL;
inline const std::string revisionA(40, 'a');

// A catalogue entry that passes validation and makes a registry entry: installable, pinned at
// `revisionA`, with a runtime profile of `envelopeBytes`.
CuratedModel catalogueModel(std::string id, std::uint64_t envelopeBytes = 3 * GiB, bool protectsFallback = false);
CuratedModelCatalogue catalogueOf(std::vector<CuratedModel> models);

// The lines logged under one category while it lives.
class LogLines final {
public:
    explicit LogLines(std::string category);
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    struct Line {
        Logger::Level level;
        std::string message;
    };
    std::vector<Line> lines() const;
    std::vector<std::string> messages() const;
    // The messages that start with `prefix`.
    std::vector<std::string> startingWith(std::string_view prefix) const;

private:
    std::string category_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// A sink that records what it is given and answers as told: events by `acceptEvent` (true when
// unset), lease requests by `grantLease` (none: never answered; the reply is kept so the answer
// can come later).
class RecordingSink final : public KORVELRuntimeEventSink {
public:
    void receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) override;
    void reserveMemoryWithRequestData(std::string requestData, KORVELReplyBlock<bool> reply) override;

    std::vector<std::string> eventData() const;
    std::vector<RuntimeEvent> events() const;
    std::vector<RuntimeMemoryLeaseRequest> leaseRequests() const;
    // Answers the lease requests kept unanswered so far.
    void answerPendingLeases(bool granted);
    // Whether the event at `holdAt` arrived and waits for `releaseHeldEvent`.
    bool isHoldingEvent() const;
    void releaseHeldEvent(bool accepted);

    // Given the event's index among those received (from 0) and the event.
    std::function<bool(std::size_t, const RuntimeEvent&)> acceptEvent;
    // Given the lease request's index; nothing keeps the reply unanswered.
    std::function<std::optional<bool>(std::size_t)> grantLease = [](std::size_t) { return true; };
    // The index of an event whose answer is held back until `releaseHeldEvent`.
    std::optional<std::size_t> holdAt;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<RuntimeMemoryLeaseRequest> leases_;
    std::vector<KORVELReplyBlock<bool>> pendingLeases_;
    std::optional<KORVELReplyBlock<bool>> heldEvent_;
};

// A sink that keeps the default lease call.
class EventsOnlySink final : public KORVELRuntimeEventSink {
public:
    void receiveWithEventData(std::string, KORVELReplyBlock<bool> reply) override { reply(true); }
};

// Runs `task` on `executor` until nothing is left to do and returns its outcome.
template <class T>
T runToEnd(TestExecutor& executor, Task<T> task) {
    auto outcome = start(executor, std::move(task));
    executor.runUntilIdle();
    EXPECT_TRUE(outcome.isDecided());
    if constexpr (std::is_void_v<T>) {
        outcome.wait();
    } else {
        return outcome.wait();
    }
}

}  // namespace korvel::runtime::test
