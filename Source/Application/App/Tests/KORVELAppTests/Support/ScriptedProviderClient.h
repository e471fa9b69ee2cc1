#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Async/Task.h"
#include "Providers/ProviderHTTPClient.h"
#include "Providers/ProviderURLError.h"

namespace korvel::test {

// A Client HTTP client that plays a script on the awaiting task's executor clock: text pieces
// each after a delay, then an outcome or an error, or, with neither, a transfer that never ends
// by itself. A transfer notices `cancel` of its request ID, or the cancellation of the task that
// awaits it, and then throws ProviderURLError(cancelled) once `cancelLinger` has passed. Every
// call is recorded.
class ScriptedProviderClient final : public ProviderHTTPClient {
public:
    using Duration = Executor::Clock::duration;
    struct Piece {
        Duration after{};
        std::string text;
    };
    struct Script {
        std::vector<Piece> pieces;
        Duration endAfter{};  // after the last piece
        std::optional<ProviderGenerationOutcome> outcome;
        std::exception_ptr error;  // thrown at the end in place of the outcome
        Duration cancelLinger{};   // how long a cancelled transfer keeps running
    };
    struct Call {
        UUID requestID;
        std::optional<std::string> credential;
        std::string modelID;
        std::string prompt;
        std::size_t imageCount = 0;
        std::int64_t maximumOutputTokens = 0;
        std::optional<std::string> companionInstructions;
        ProviderPrivacyPermit permit;
    };

    // Every transfer plays this script.
    Script script{{}, {}, ProviderGenerationOutcome{}, nullptr, {}};

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<UUID> cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    Task<ProviderGenerationOutcome> generate(ProviderConnection, std::optional<std::string> credential, std::string modelID,
                                             std::string prompt, std::vector<ProviderImagePayload> images, std::int64_t maximumOutputTokens,
                                             UUID requestID, std::optional<std::string> companionInstructions,
                                             ProviderPrivacyPermit privacyPermit, TextHandler onText) override {
        auto transfer = std::make_shared<Transfer>();
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(Call{requestID, credential, modelID, prompt, images.size(), maximumOutputTokens, companionInstructions,
                                  privacyPermit});
            transfers_[requestID] = transfer;
        }
        const std::stop_token caller = co_await currentStopToken();
        // The transfer answers only to the checks in `pause`, never to the caller's token directly.
        Task<ProviderGenerationOutcome> playing = play(script, transfer, caller, std::move(onText));
        co_return co_await std::move(playing).withStopToken(std::stop_token{});
    }

    // What discovery answers: the listed IDs, the capability result, or an error for both. While
    // `discoveryHold` is set, each call waits for it first (a cancelled wait ends the call).
    struct DiscoveryCall {
        std::optional<std::string> credential;
        std::vector<std::string> preferredModelIDs;
        bool capabilities = false;
        bool includeDetails = false;
    };
    std::vector<std::string> listedModels;
    ProviderDiscoveryResult discovered;
    std::exception_ptr discoveryError;
    std::optional<OneShot<bool>> discoveryHold;

    std::vector<DiscoveryCall> discoveryCalls() const {
        std::lock_guard lock(mutex_);
        return discoveryCalls_;
    }

    Task<std::vector<std::string>> discover(ProviderConnection, std::optional<std::string> credential,
                                            std::optional<ProviderPrivacyPermit>) override {
        record(DiscoveryCall{credential, {}, false, false});
        if (discoveryHold) co_await *discoveryHold;
        if (discoveryError) std::rethrow_exception(discoveryError);
        co_return listedModels;
    }
    Task<ProviderDiscoveryResult> discoverCapabilities(ProviderConnection, std::optional<std::string> credential,
                                                       std::vector<std::string> preferredModelIDs, bool includeDetails,
                                                       std::optional<ProviderPrivacyPermit>) override {
        record(DiscoveryCall{credential, std::move(preferredModelIDs), true, includeDetails});
        if (discoveryHold) co_await *discoveryHold;
        if (discoveryError) std::rethrow_exception(discoveryError);
        co_return discovered;
    }

    void cancel(const UUID& requestID) override {
        std::lock_guard lock(mutex_);
        cancelled_.push_back(requestID);
        if (auto found = transfers_.find(requestID); found != transfers_.end()) found->second->cancelRequested = true;
    }

private:
    void record(DiscoveryCall call) {
        std::lock_guard lock(mutex_);
        discoveryCalls_.push_back(std::move(call));
    }

    struct Transfer {
        std::atomic<bool> cancelRequested{false};
        std::optional<Executor::TimePoint> cancelledAt;
    };

    static Task<ProviderGenerationOutcome> play(Script script, std::shared_ptr<Transfer> transfer, std::stop_token caller,
                                                TextHandler onText) {
        for (const Piece& piece : script.pieces) {
            Task<void> waiting = pause(piece.after, transfer, caller, script.cancelLinger);
            co_await std::move(waiting);
            Task<void> delivery = onText({piece.text});
            co_await std::move(delivery);
        }
        const bool endsByItself = script.outcome.has_value() || script.error != nullptr;
        Task<void> ending = pause(endsByItself ? script.endAfter : Duration::max(), transfer, caller, script.cancelLinger);
        co_await std::move(ending);
        if (script.error) std::rethrow_exception(script.error);
        co_return *script.outcome;
    }

    // Waits `delay` in short steps, watching for cancellation.
    static Task<void> pause(Duration delay, std::shared_ptr<Transfer> transfer, std::stop_token caller, Duration linger) {
        Executor& executor = co_await currentExecutor();
        const auto start = executor.now();
        const auto end = delay == Duration::max() ? Executor::TimePoint::max() : start + delay;
        for (;;) {
            const auto now = executor.now();
            if (!transfer->cancelledAt && (transfer->cancelRequested || caller.stop_requested())) transfer->cancelledAt = now;
            if (transfer->cancelledAt && now >= *transfer->cancelledAt + linger) throw ProviderURLError(ProviderURLError::Code::cancelled);
            if (now >= end) co_return;
            Duration step = std::chrono::milliseconds(10);
            if (end - now < step) step = end - now;
            co_await sleep(step);
        }
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<UUID> cancelled_;
    std::vector<DiscoveryCall> discoveryCalls_;
    std::map<UUID, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace korvel::test
