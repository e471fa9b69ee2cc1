/*
 * Puts a logging and blocking step in front of a real memory manager, so a test can see the order
 * of ledger calls and act while one of them is under way. Overrides that go through `enter()` are
 * logged, and possibly held, before they reach `inner_`; the rest forward directly and leave no
 * trace. A test arms a hold with `holdNext()`, starts the work on another thread, waits in
 * `waitUntilHeld()`, acts, then calls `open()`. One mutex guards the log and the hold state, and
 * it is not held while `inner_` runs.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KORVELCore/Memory/LocalMemorySafetyManager.h"
#include "KORVELPlatform/SystemUptime.h"

namespace korvel::test {

// A real ledger (on a roomy, healthy host) that logs each call ("reserveLoad <model>",
// "reserveExternalRequest <bytes>", …) and can hold the next call of one method open: the
// calling thread blocks inside the call until `open()`, so a test can run other work meanwhile.
class HoldingLedger final : public LocalMemoryLedger {
public:
    static constexpr std::uint64_t GiB = 1073741824ULL;

    // The host reading is built afresh on each call of the lambda: the byte figures and pressure
    // stay fixed, but the stamp is the current uptime, so a long test does not work from an old
    // reading.
    HoldingLedger()
        : inner_(64 * GiB, 32 * GiB, 4 * GiB, LocalMemoryPressure::normal, [] {
              return std::optional<LocalHostMemorySnapshot>(
                  LocalHostMemorySnapshot{systemUptime(), 64 * GiB, 60 * GiB, LocalMemoryPressure::normal});
          }) {}

    // Calls made through this reference bypass `enter()`, so they are neither logged nor held.
    LocalMemorySafetyManager& inner() { return inner_; }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // The next call of `method` blocks once it has been logged, until `open()`.
    void holdNext(std::string method) {
        // Clearing both flags forgets the previous hold. Arm a new one only after the earlier held
        // call has returned: a caller that has not yet woken would see `opened_` false again and
        // keep waiting.
        std::lock_guard lock(mutex_);
        heldMethod_ = std::move(method);
        entered_ = false;
        opened_ = false;
    }
    // Waits (real time) until the held call has started.
    bool waitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The predicate also covers a call that was held before this wait began. The result is
        // false when the limit passes first.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return entered_; });
    }
    // The flag stays set until the next `holdNext()`, so opening before the armed call arrives
    // lets that call pass without blocking.
    void open() {
        std::lock_guard lock(mutex_);
        opened_ = true;
        changed_.notify_all();
    }

    // Forwarded without `enter()`: this call does not appear in `calls()`, and naming it in
    // `holdNext()` would hold nothing.
    void setPressure(LocalMemoryPressure pressure) override { inner_.setPressure(pressure); }
    void setConfiguredMaxBytes(std::uint64_t bytes) override {
        enter("setConfiguredMaxBytes", std::to_string(bytes));
        inner_.setConfiguredMaxBytes(bytes);
    }
    bool configureProtectedFallback(const std::optional<LocalMemoryEnvelope>& envelope) override {
        enter("configureProtectedFallback", envelope ? envelope->modelID : "none");
        return inner_.configureProtectedFallback(envelope);
    }
    bool commitProtectedFallbackLoad(const std::string& modelID, const std::string& revision) override {
        enter("commitProtectedFallbackLoad", modelID);
        return inner_.commitProtectedFallbackLoad(modelID, revision);
    }
    std::optional<LocalMemoryEnvelope> protectedFallbackEnvelope() override { return inner_.protectedFallbackEnvelope(); }
    LocalMemoryAdmissionRecord reserveLoad(const std::string& modelID, const std::string& revision,
                                           const std::optional<LocalMemoryEnvelope>& envelope) override {
        // A load of model "m" is logged as "reserveLoad m", or as "reserveLoad m without envelope"
        // when none is given. The revision is left out of the log.
        enter("reserveLoad", modelID + (envelope ? "" : " without envelope"));
        return inner_.reserveLoad(modelID, revision, envelope);
    }
    bool commit(const UUID& reservationID) override {
        enter("commit", "");
        return inner_.commit(reservationID);
    }
    void releaseReservation(const UUID& reservationID) override {
        enter("releaseReservation", "");
        inner_.releaseReservation(reservationID);
    }
    void releaseCommitment(const std::string& modelID) override {
        enter("releaseCommitment", modelID);
        inner_.releaseCommitment(modelID);
    }
    std::optional<LocalMemoryLedgerSnapshot> snapshot() override { return inner_.snapshot(); }
    std::optional<LocalMemorySafetySnapshot> detailedSnapshot() override { return inner_.detailedSnapshot(); }
    LocalRequestOutputBudgetAdmission reserveRequestOutputBudget(const LocalRequestOutputBudgetArguments& arguments) override {
        return inner_.reserveRequestOutputBudget(arguments);
    }
    bool activateRequest(const UUID& id, const std::string& modelID, const std::string& revision, const std::string& sha,
                         std::int64_t maximumOutputTokens) override {
        return inner_.activateRequest(id, modelID, revision, sha, maximumOutputTokens);
    }
    bool validateActiveRequestCompletion(const UUID& id, std::int64_t prompt, std::int64_t generated) override {
        return inner_.validateActiveRequestCompletion(id, prompt, generated);
    }
    bool cancelPreparedRequest(const UUID& id) override { return inner_.cancelPreparedRequest(id); }
    bool consumeCancellationMark(const UUID& id) override { return inner_.consumeCancellationMark(id); }
    void releaseRequest(const UUID& id) override { inner_.releaseRequest(id); }
    std::optional<std::uint64_t> requestGrowthBytes(const UUID& id, std::int64_t generated) override {
        return inner_.requestGrowthBytes(id, generated);
    }
    bool growRequest(const UUID& id, std::uint64_t bytes) override { return inner_.growRequest(id, bytes); }
    std::optional<std::uint64_t> requestReservationBytes(const UUID& id) override { return inner_.requestReservationBytes(id); }
    LocalExternalRequestMemoryAdmission reserveExternalRequest(const UUID& id, std::uint64_t bytes) override {
        enter("reserveExternalRequest", std::to_string(bytes));
        return inner_.reserveExternalRequest(id, bytes);
    }
    LocalExternalRequestMemoryAdmission resizeExternalRequest(const UUID& id, std::uint64_t bytes, std::uint64_t observed) override {
        enter("resizeExternalRequest", std::to_string(bytes));
        return inner_.resizeExternalRequest(id, bytes, observed);
    }
    bool reserveExternalRequestBytes(const UUID& id, std::uint64_t bytes) override { return inner_.reserveExternalRequestBytes(id, bytes); }
    void releaseExternalRequest(const UUID& id) override {
        enter("releaseExternalRequest", "");
        inner_.releaseExternalRequest(id);
    }

private:
    // Runs before the forward to `inner_`, so a held call has not yet changed the real ledger.
    void enter(const std::string& method, const std::string& argument) {
        std::unique_lock lock(mutex_);
        calls_.push_back(argument.empty() ? method : method + " " + argument);
        if (heldMethod_ != method) return;
        // Disarming first makes the hold apply to one call; later calls of the same method pass
        // straight through.
        heldMethod_.clear();
        entered_ = true;
        changed_.notify_all();
        // Waiting releases the mutex, which lets other threads log calls, read `calls()` and reach
        // `open()` meanwhile.
        changed_.wait(lock, [&] { return opened_; });
    }

    LocalMemorySafetyManager inner_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::string heldMethod_;
    bool entered_ = false;
    bool opened_ = false;
};

}  // namespace korvel::test
