/*
 * Decides, token by token, whether a request may go on generating within its memory reservation. A
 * covered token is answered from atomics and the ledger on the caller's thread; otherwise the work
 * moves to the strand, which asks the client, then the ledger, then the engine. The new size is
 * published only after each needed step has succeeded.
 */
#include "KORVELRuntimeService/RuntimeGrowthLease.h"

#include <algorithm>

#include "KORVELArray/Memory.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::runtime {

namespace {

RuntimeGrowthLease::ActiveMemory orArrayLibrary(RuntimeGrowthLease::ActiveMemory activeMemory) {
    // An empty function tests false, so a caller that passes none gets the array library's own
    // figure.
    if (activeMemory) return activeMemory;
    return [] { return static_cast<std::uint64_t>(mx::get_active_memory()); };
}

}  // namespace

RuntimeGrowthLease::RuntimeGrowthLease(Executor& executor, Terms terms, std::shared_ptr<LocalMemoryLedger> manager,
                                       MLXRuntimeEngine& engine, RuntimeEventEmitter& emitter, ActiveMemory activeMemory)
    : strand_(executor),
      terms_(terms),
      manager_(std::move(manager)),
      engine_(engine),
      emitter_(emitter),
      activeMemory_(orArrayLibrary(std::move(activeMemory))),
      baseline_(activeMemory_()),
      bytes_(terms.bytes) {}

Task<bool> RuntimeGrowthLease::ensure(std::int64_t generated) {
    // The lambda captures nothing and takes the lease and count as parameters: those live in the
    // coroutine's frame, whereas captures would die with the temporary closure.
    return [](RuntimeGrowthLease& lease, std::int64_t generated) -> Task<bool> {
        const std::stop_token stop = co_await currentStopToken();
        if (!stop.stop_requested() && lease.covers(generated)) co_return true;
        // Named task: g++ 12 can destroy temporaries inside a co_await twice.
        Task<bool> ensuring = lease.ensureOnStrand(generated).on(lease.strand_);
        co_return co_await std::move(ensuring);
    }(*this, generated);
}

bool RuntimeGrowthLease::covers(std::int64_t generated) const {
    // Until the client has confirmed the lease once, this answers false and sends the caller to
    // the strand, however large the prepared reservation is.
    if (denied_.load() || !checkedInitial_.load()) return false;
    const std::optional<std::uint64_t> need = manager_->requestGrowthBytes(terms_.requestID, generated);
    return need && bytes_.load() >= *need;
}

bool RuntimeGrowthLease::deny() {
    denied_.store(true);
    return false;
}

Task<bool> RuntimeGrowthLease::ensureOnStrand(std::int64_t generated) {
    const std::stop_token stop = co_await currentStopToken();
    // A task already cancelled gets a no without marking the lease denied; a stop noticed after
    // the client was asked does deny it.
    if (stop.stop_requested()) co_return false;
    if (denied_.load()) co_return false;

    const std::optional<std::uint64_t> need = manager_->requestGrowthBytes(terms_.requestID, generated);
    if (!need) co_return deny();
    // Almost every token takes this path: covered, and the client has confirmed the lease once.
    const std::uint64_t held = bytes_.load();
    // Checked again because an earlier call on the strand may have widened the lease while this
    // one waited for its turn.
    if (checkedInitial_.load() && held >= *need) co_return true;

    // Never asks for less than is held: with 400 held and 300 needed, the first confirmation asks
    // for 400.
    const std::uint64_t required = std::max(held, *need);
    const std::uint64_t active = activeMemory_();
    // Growth since the baseline, capped at what is held: a baseline of 600, 900 active and 200
    // held give 200. When active is below the baseline the result is 0, which avoids an unsigned
    // wrap.
    const std::uint64_t observed = active > baseline_ ? std::min(active - baseline_, held) : 0;

    bool granted = false;
    try {
        Task<bool> asking = emitter_.reserveMemory(RuntimeMemoryLeaseRequest{terms_.requestID, required, observed});
        granted = co_await std::move(asking);
    } catch (...) {
        granted = false;
    }
    if (!granted || stop.stop_requested()) co_return deny();
    if (!manager_->growRequest(terms_.requestID, required)) co_return deny();

    // A first confirmation at the held size leaves the allocator limits alone.
    if (required > held) {
        bool widened = true;
        try {
            Task<std::uint64_t> configuring =
                engine_.configureAllocator(terms_.envelope, required, terms_.transient, terms_.maximum);
            co_await std::move(configuring);
        } catch (...) {
            widened = false;
        }
        // The ledger keeps the larger reservation until the request's reservation is released.
        if (!widened) co_return deny();
    }
    // The size is stored before the flag, and covers reads them in the opposite order, so a caller
    // that sees the flag set also sees at least this size.
    bytes_.store(required);
    checkedInitial_.store(true);
    co_return true;
}

}  // namespace korvel::runtime
