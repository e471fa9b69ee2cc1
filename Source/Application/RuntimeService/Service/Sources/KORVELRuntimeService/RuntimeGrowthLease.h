#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Memory/LocalMemoryLedger.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"
#include "KORVELRuntimeService/RuntimeEventEmitter.h"

namespace korvel::runtime {

// Keeps one generating request's memory reservation ahead of its tokens. Before each token the
// stream asks `ensure`; when the ledger says the coming tokens need more than the lease covers
// (and once at the start, so the client confirms the prepared reservation), it asks the client
// through the emitter, then grows the ledger's reservation and widens the engine's allocator
// limits. The first refusal from any of the three ends the lease: every later `ensure` answers
// false without asking anyone.
//
// An actor on its own strand: one `ensure` at a time. Awaitable from any executor; the lease must
// outlive every task it returned, and the ledger, the engine and the emitter must outlive it. A
// token the lease already covers (almost every one) is answered on the caller's thread, from the
// ledger, which any thread may ask: the strand and the way back to the caller would cost the
// token loop two thread hand-offs a token.
class RuntimeGrowthLease final {
public:
    struct Terms {
        UUID requestID;
        std::uint64_t envelope = 0;   // the model's memory envelope
        std::uint64_t transient = 0;  // the request's transient allowance
        std::uint64_t maximum = 0;    // the configured maximum the allocator is given
        std::uint64_t bytes = 0;      // the prepared reservation
    };
    // The array library's active memory in bytes.
    using ActiveMemory = std::function<std::uint64_t()>;

    // Reads the active memory once, as the baseline of what this request will allocate.
    RuntimeGrowthLease(Executor& executor, Terms terms, std::shared_ptr<LocalMemoryLedger> manager,
                       MLXRuntimeEngine& engine, RuntimeEventEmitter& emitter, ActiveMemory activeMemory = {});
    RuntimeGrowthLease(const RuntimeGrowthLease&) = delete;
    RuntimeGrowthLease& operator=(const RuntimeGrowthLease&) = delete;

    // Whether generation may go on after `generated` tokens. False once denied, and for a
    // cancelled task. Never throws.
    Task<bool> ensure(std::int64_t generated);

    // Whether a refusal has ended the lease. Any thread.
    bool denied() const { return denied_.load(); }
    // The reservation the lease covers now. Only between `ensure` calls.
    std::uint64_t bytes() const { return bytes_.load(); }

private:
    Task<bool> ensureOnStrand(std::int64_t generated);
    // Whether the lease covers `generated` tokens as it stands, asking nobody but the ledger.
    bool covers(std::int64_t generated) const;
    bool deny();

    Strand strand_;
    const Terms terms_;
    std::shared_ptr<LocalMemoryLedger> manager_;
    MLXRuntimeEngine& engine_;
    RuntimeEventEmitter& emitter_;
    const ActiveMemory activeMemory_;
    const std::uint64_t baseline_;
    // Written on the strand only; read by `covers` on the caller's thread too.
    std::atomic<std::uint64_t> bytes_;
    std::atomic<bool> checkedInitial_{false};
    std::atomic<bool> denied_{false};
};

}  // namespace korvel::runtime
