/*
 * Proves that an installed model works by loading it, generating a short text and shutting the
 * worker down, then reports the outcome as a result value. runSetupModelQuickTest checks that
 * nothing else is active, settles workers left by earlier tests, and builds a client and a memory
 * lease under fresh IDs. QuickTestRun then goes through negotiation, memory admission, load,
 * preflight and streaming, and its clean-up follows whether those steps succeed or throw. The
 * lease ties memory growth to this one request: once it has ended, by clean-up or cancellation,
 * growth is refused.
 */
#include <chrono>
#include <exception>
#include <stop_token>

#include "Application/Workspace/KORVELSetupModelQuickTestError.h"
#include "Application/Workspace/KORVELSetupTestMemoryLease.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELCore/Memory/LocalMLXMemoryPolicy.h"
#include "KORVELCore/Runtime/RuntimeEventSequenceValidator.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

namespace {

using Phase = KORVELSetupModelQuickTestPhase;
using QuickTestError = KORVELSetupModelQuickTestError;

constexpr auto queuePollInterval = std::chrono::milliseconds(250);
// The first status query and 119 more: about 30 s of queueing.
constexpr int queuePollRepeats = 119;
constexpr std::string_view passedMessage = "Load, bounded generation, and worker cleanup passed.";
constexpr std::string_view cancelledMessage = "Quick Test was cancelled.";
constexpr std::string_view cleanupUnconfirmedSuffix = " KORVEL could not confirm test-worker cleanup.";

KORVELSetupModelQuickTestResult refusal(const CuratedModel& model, QuickTestError::Case reason, bool cleanupConfirmed) {
    KORVELSetupModelQuickTestResult result;
    result.modelID = model.id;
    // passed is left at its default, and the message comes from the error type, so refusals and
    // failures of a run read alike. Callers pass cleanupConfirmed as true when this test has
    // started no worker, and false when an earlier test's worker is still unsettled.
    result.message = QuickTestError(reason).description();
    result.cleanupConfirmed = cleanupConfirmed;
    return result;
}

Task<void> checkCancellation() {
    // The token belongs to the running task, so it has to be awaited rather than stored. The steps
    // call this around their longer awaits, so that a cancelled test does not go on to the next
    // phase.
    const std::stop_token token = co_await currentStopToken();
    korvel::checkCancellation(token);
}

// Grants a growth request of the test's generation through the ledger, only while the lease is
// active for that request, before and after the ledger decided.
Task<bool> grantTestGrowth(std::shared_ptr<KORVELSetupTestMemoryLease> lease,
                           std::shared_ptr<SessionWorkerMemorySupervisor> supervisor, UUID workerID,
                           RuntimeMemoryLeaseRequest request) {
    if (!lease->accepts(request.requestID)) co_return false;
    // Without a ledger there is nothing to book the growth against, so it is refused. The lease
    // and the ledger are held by shared pointers in this coroutine, which keeps them alive across
    // the await below.
    if (!supervisor) co_return false;
    const LocalExternalRequestMemoryAdmission admission = co_await supervisor->growRequest(request, workerID);
    if (!admission.isAdmitted) co_return false;
    co_return lease->accepts(request.requestID);
}

// One run of the test, from negotiation to clean-up, on the model's main executor.
class QuickTestRun {
public:
    QuickTestRun(WorkspaceModel& model, std::shared_ptr<RuntimeServing> client, CuratedModel tested, UUID workerID,
                 UUID requestID, std::shared_ptr<KORVELSetupTestMemoryLease> lease,
                 const WorkspaceModel::SetupQuickTestPhaseHandler& phaseChanged)
        : model_(model),
          client_(std::move(client)),
          tested_(std::move(tested)),
          revision_(tested_.revision.value_or(std::string())),
          workerID_(workerID),
          requestID_(requestID),
          lease_(std::move(lease)),
          phaseChanged_(phaseChanged) {}

    Task<KORVELSetupModelQuickTestResult> run() {
        // The exception is stored because C++ forbids co_await inside a handler, and the clean-up
        // has to be awaited after success and failure alike.
        std::exception_ptr failure;
        std::int64_t count = 0;
        try {
            count = co_await steps();
        } catch (...) {
            failure = std::current_exception();
        }
        // The clean-up runs to its end whatever the caller's task asked.
        Task<bool> cleanup = cleanUp(failure != nullptr).withStopToken(std::stop_token());
        const bool confirmed = co_await std::move(cleanup);

        KORVELSetupModelQuickTestResult result;
        result.modelID = tested_.id;
        result.cleanupConfirmed = confirmed;
        if (!failure) {
            // Generated text alone is not a pass. If the steps succeed but the worker's exit is
            // unconfirmed, passed is false, the character count is still reported and the message
            // tells of the clean-up.
            result.passed = confirmed;
            result.generatedCharacterCount = count;
            result.message = confirmed ? std::string(passedMessage) : QuickTestError(QuickTestError::Case::cleanupUnconfirmed).description();
            co_return result;
        }
        result.message = isCancellation(failure) ? std::string(cancelledMessage) : errorDescription(failure);
        if (!confirmed) result.message += cleanupUnconfirmedSuffix;
        // At most one of these is set, since a refused load throws before the request is ever
        // reserved. Both are empty when the failure had nothing to do with memory.
        result.memoryAdmission = refusedLoad_;
        result.requestMemoryAdmission = refusedRequest_;
        co_return result;
    }

private:
    static bool isCancellation(const std::exception_ptr& failure) {
        try {
            // Rethrowing is the way to learn the type behind an exception_ptr. The pointer must
            // not be null, which run() ensures by returning earlier when there was no failure.
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            return true;
        } catch (...) {
        }
        return false;
    }

    void report(Phase phase) const {
        if (phaseChanged_) phaseChanged_(phase);
    }

    // Null when the model has no memory ledger. admitLoad and admitRequest dereference it without
    // a test, so steps() calls them only after checking.
    SessionWorkerMemorySupervisor* supervisor() const { return model_.sessionWorkerMemorySupervisor(); }

    Task<void> applyBudget() {
        // The budget is applied in a different way for separate Session workers and for the shared
        // runtime. budgetGiB_ must have been read from the settings before this runs, as its
        // initial value is 0.
        if (model_.hasSessionWorkers()) {
            co_await model_.applySessionWorkerMemoryConfiguration(budgetGiB_, client_);
        } else {
            co_await model_.applyRuntimeMemoryBudget(budgetGiB_, client_);
        }
    }

    // Frees idle Local memory for the test's worker; whether anything was attempted.
    Task<bool> reclaimIdleMemory() {
        if (!model_.hasSessionWorkers()) co_return false;
        // With no idle cached Session, no configured fallback and no shared clean-up pending,
        // there is nothing to free. Answering false then spares the caller a second reservation
        // that would meet the same conditions.
        if (model_.idleCachedSessionIDs(workerID_).empty() &&
            model_.protectedFallbackStatus().kind == ProtectedFallbackStatus::Case::notConfigured &&
            !model_.sharedRuntimeCleanupPending()) {
            co_return false;
        }
        // Checked before the release so that a cancelled test does not unload other Sessions'
        // models for nothing, and after it because the release may take a while.
        co_await checkCancellation();
        co_await model_.releaseInactiveLocalModelsForRequest(workerID_);
        co_await checkCancellation();
        co_await model_.applySessionWorkerMemoryConfiguration(budgetGiB_, client_);
        co_return true;
    }

    Task<void> admitLoad() {
        SessionWorkerMemorySupervisor& ledger = *supervisor();
        LocalMemoryAdmissionRecord record = co_await ledger.reserveLoad(workerID_, tested_.id, revision_);
        // Only a shortage of memory can be cured by freeing some, so just these two reasons lead
        // to a retry, and to one at most. Other refusals go straight to the error below.
        if (record.reasonCode == LocalMemoryReasonCode::insufficientEffectiveBudget ||
            record.reasonCode == LocalMemoryReasonCode::insufficientHostMemory) {
            if (co_await reclaimIdleMemory()) record = co_await ledger.reserveLoad(workerID_, tested_.id, revision_);
        }
        if (record.decision != LocalMemoryAdmissionDecision::admit) {
            // The reason is copied out first because the record is moved into refusedLoad_, from
            // where run() puts it in the result.
            const LocalMemoryReasonCode reason = record.reasonCode;
            refusedLoad_ = std::move(record);
            throw QuickTestError::memoryAdmission(reason);
        }
    }

    Task<void> admitRequest(const KORVELOutputBudgetResolution& budget) {
        // The reservation needs a real size. A budget without a calculation, or with 0 bytes,
        // would book nothing for the generation, so it is treated as a bad answer from the
        // runtime.
        if (!budget.memoryCalculation || budget.memoryCalculation->reservedBytes == 0) {
            throw QuickTestError(QuickTestError::Case::invalidRuntimeEvent);
        }
        const std::uint64_t reserved = budget.memoryCalculation->reservedBytes;
        SessionWorkerMemorySupervisor& ledger = *supervisor();
        SessionWorkerRequestAdmission admission = co_await ledger.reserveRequest(requestID_, workerID_, reserved);
        if (admission.isAdmitted) co_return;
        const std::optional<std::uint64_t> aggregate =
            LocalMLXMemoryPolicy::aggregateRequestReservationBytes(reserved, admission.transientAllowanceBytes);
        const auto hostReason = [](const SessionWorkerRequestAdmission& answer) -> std::optional<LocalMemoryReasonCode> {
            return answer.hostAdmission ? answer.hostAdmission->rejectionReason : std::nullopt;
        };
        const auto isShort = [&](const SessionWorkerRequestAdmission& answer) {
            // Compares the ledger's free bytes with the whole reservation including the transient
            // allowance. With an aggregate of 6 GiB and 5 GiB available the request is short; with
            // no aggregate it is never called short.
            return aggregate && answer.availableBytesBeforeRequest < *aggregate;
        };
        const std::optional<LocalMemoryReasonCode> firstReason = hostReason(admission);
        // The host's reason takes precedence. The ledger's own shortage counts only when the host
        // gave no reason, so a host refusal of another kind does not cause idle models to be
        // unloaded.
        if (firstReason == LocalMemoryReasonCode::insufficientHostMemory || (!firstReason && isShort(admission))) {
            if (co_await reclaimIdleMemory()) {
                SessionWorkerRequestAdmission again = co_await ledger.reserveRequest(requestID_, workerID_, reserved);
                if (again.isAdmitted) co_return;
                admission = std::move(again);
            }
        }
        // Evaluated again because admission may now hold the second answer, and read before that
        // answer is moved into refusedRequest_.
        const std::optional<LocalMemoryReasonCode> reason = hostReason(admission);
        const bool budgetShort = isShort(admission);
        refusedRequest_ = std::move(admission);
        if (reason) throw QuickTestError::memoryAdmission(reason);
        // With neither a host reason nor a shortage the error carries no reason code, instead of
        // blaming memory without grounds.
        throw QuickTestError::memoryAdmission(budgetShort ? std::optional(LocalMemoryReasonCode::insufficientEffectiveBudget)
                                                          : std::nullopt);
    }

    // Steps from negotiation to the end of the stream; the count of the generated text.
    Task<std::int64_t> steps() {
        report(Phase::preparing);
        co_await checkCancellation();
        // Negotiation comes first, so a runtime that does not answer as expected fails the test
        // before any budget is applied or memory reserved.
        const RuntimeEvent negotiated = co_await client_->negotiate();
        if (negotiated.kind != RuntimeEventKind::negotiated) throw QuickTestError(QuickTestError::Case::invalidRuntimeEvent);

        report(Phase::checkingMemory);
        budgetGiB_ = model_.persistedLocalMemoryBudgetGiB(model_.reasoningDefaults());
        co_await applyBudget();
        co_await checkCancellation();

        if (supervisor() != nullptr) {
            co_await admitLoad();
            co_await checkCancellation();
        }

        report(Phase::loading);
        // Raised before the await, so that a load which throws halfway is still followed by an
        // unload in cleanUp.
        loadRequested_ = true;
        const RuntimeEvent loaded = co_await client_->load(tested_.id, revision_);
        if (loaded.kind != RuntimeEventKind::ready) throw QuickTestError(QuickTestError::Case::invalidRuntimeEvent);
        // The ledger's reservation is committed only after the runtime has said ready. If the
        // ledger no longer accepts it, the test stops rather than run a model that is not
        // accounted for.
        if (supervisor() != nullptr && !(co_await supervisor()->commitLoad(workerID_, tested_.id))) {
            throw QuickTestError(QuickTestError::Case::invalidRuntimeEvent);
        }

        co_await checkCancellation();
        report(Phase::preflighting);
        RuntimePreflightOutcome outcome = co_await client_->preflight(
            tested_.id, revision_, std::string(WorkspaceModel::setupQuickTestPrompt), WorkspaceModel::setupQuickTestMaxOutputTokens,
            requestID_, workerID_);
        // The limit is tested after the query, so polls runs from 0 to 119, giving 120 sleeps of
        // 250 ms and 120 queries. A request still waiting after the last one has no admitted
        // budget and ends as requestRejected below.
        for (int polls = 0; outcome.waitingRecord() != nullptr; ++polls) {
            co_await checkCancellation();
            co_await sleep(queuePollInterval);
            outcome = co_await client_->queueStatus(requestID_);
            if (polls >= queuePollRepeats) break;
        }
        const KORVELOutputBudgetResolution* admitted = outcome.admittedBudget();
        if (admitted == nullptr || admitted->effectiveOutputTokens < 1) throw QuickTestError(QuickTestError::Case::requestRejected);
        // Copied by value so that the later steps do not depend on the storage behind the pointer.
        // Its effectiveOutputTokens, not the maximum asked for in preflight, bounds the
        // generation.
        const KORVELOutputBudgetResolution budget = *admitted;
        if (supervisor() != nullptr) co_await admitRequest(budget);

        co_await checkCancellation();
        report(Phase::generating);
        RuntimeEventSequenceValidator validator(requestID_);
        AsyncStream<RuntimeEvent> stream =
            client_->streamGeneration(tested_.id, revision_, std::string(WorkspaceModel::setupQuickTestPrompt),
                                      budget.effectiveOutputTokens, requestID_, workerID_);
        std::string generated;
        bool completed = false;
        for (;;) {
            std::optional<RuntimeEvent> event = co_await stream.next();
            if (!event) break;
            // Cancellation is looked at once per event, before the event is used, so a long stream
            // does not delay it to the end.
            co_await checkCancellation();
            // The validator sees an event before the switch acts on it, so text from an event it
            // rejects by throwing is never added to the output.
            validator.accept(*event);
            switch (event->kind) {
                case RuntimeEventKind::token:
                    if (event->text) generated += *event->text;
                    break;
                case RuntimeEventKind::completed:
                    // The loop does not stop here: it reads until the stream closes, so anything
                    // sent after completion still passes through the validator.
                    completed = true;
                    break;
                case RuntimeEventKind::cancelled:
                    throw CancellationError();
                case RuntimeEventKind::failed:
                    throw QuickTestError::runtimeFailure(event->errorCode, event->message);
                default:
                    break;
            }
        }
        co_await checkCancellation();
        // A stream can simply end, which leaves the loop without an error. This call and the
        // completed flag keep such a truncated generation from counting as success.
        validator.requireTerminalState();
        if (!completed) throw QuickTestError(QuickTestError::Case::invalidRuntimeEvent);
        // Output made only of white space counts as empty. The result is a view into generated,
        // which therefore has to outlive it.
        const std::string_view trimmed = unicode::trimmingWhitespace(generated);
        if (trimmed.empty()) throw QuickTestError(QuickTestError::Case::emptyOutput);
        // Counts what a reader sees as characters, not bytes: an output of two spaces, \"Hi!\" and
        // a line break gives 3, and a letter with a combining accent gives 1.
        co_return static_cast<std::int64_t>(unicode::graphemeCount(trimmed));
    }

    // Stops the request and the worker; whether the worker's exit was confirmed.
    Task<bool> cleanUp(bool failed) {
        // Cancel and unload are best effort. Their errors are swallowed so that the worker is
        // still terminated and so that they do not replace the failure run() is about to report.
        if (failed) {
            try {
                (void)co_await client_->cancel(requestID_);
            } catch (...) {
            }
        }
        // Ended before the unload, so that a late growth request cannot book more memory for a
        // worker that is going away.
        lease_->end();
        report(Phase::cleaningUp);
        if (loadRequested_) {
            try {
                (void)co_await client_->unload(tested_.id, revision_);
            } catch (...) {
            }
        }
        const bool confirmed = co_await client_->terminateWorkerAndWait();
        if (confirmed) {
            if (model_.sessionRuntimeClients().contains(workerID_)) {
                model_.sessionRuntimeClients.modify([&](auto& map) { map.erase(workerID_); });
            }
            if (model_.runtimeStatusesBySession().contains(workerID_)) {
                model_.runtimeStatusesBySession.modify([&](auto& map) { map.erase(workerID_); });
            }
            // The ledger gives back the worker's memory only after a confirmed exit. On the other
            // branch it stays booked, because the process may still be holding it.
            if (supervisor() != nullptr) co_await supervisor()->release(workerID_);
            // Without Session workers the test ran in the shared runtime, whose exit took every
            // model it held.
            if (!model_.hasSessionWorkers()) {
                auto forget = model_.forgetModelsOfExitedSharedRuntime();
                co_await std::move(forget);
            }
        } else {
            // An unconfirmed worker stays on record as unavailable, together with its client. Its
            // ID in unsettledSetupTestWorkerIDs makes the next Quick Test try to release it before
            // starting another worker.
            model_.sessionRuntimeClients.modify([&](auto& map) { map[workerID_] = client_; });
            model_.runtimeStatusesBySession.modify([&](auto& map) { map[workerID_] = RuntimeStatus::unavailable; });
            model_.unsettledSetupTestWorkerIDs.modify([&](auto& set) { set.insert(workerID_); });
        }
        co_return confirmed;
    }

    WorkspaceModel& model_;
    std::shared_ptr<RuntimeServing> client_;
    CuratedModel tested_;
    std::string revision_;
    UUID workerID_;
    UUID requestID_;
    std::shared_ptr<KORVELSetupTestMemoryLease> lease_;
    // A reference to the handler in the caller's coroutine frame, so a run must not outlive the
    // call that created it.
    const WorkspaceModel::SetupQuickTestPhaseHandler& phaseChanged_;
    bool loadRequested_ = false;
    std::int64_t budgetGiB_ = 0;
    std::optional<LocalMemoryAdmissionRecord> refusedLoad_;
    std::optional<SessionWorkerRequestAdmission> refusedRequest_;
};

}  // namespace

Task<KORVELSetupModelQuickTestResult> WorkspaceModel::runSetupModelQuickTest(CuratedModel model,
                                                                              SetupQuickTestPhaseHandler phaseChanged) {
    assertOnMain();
    bool available = false;
    // A model without a revision cannot be matched and is refused. The ID alone is not enough:
    // another installed revision of the same model does not make this one available.
    if (model.revision) {
        for (const CuratedModel& installed : localModels_->enabledInstalledModels()) {
            available = available || (installed.id == model.id && installed.revision == model.revision);
        }
    }
    if (!available) co_return refusal(model, QuickTestError::Case::modelUnavailable, true);
    if (isPersistenceShutdownRequested() || isDataMaintenanceInProgress() || isFactoryResetInProgress() ||
        isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty() || idleWorkerReleaseCount() != 0) {
        co_return refusal(model, QuickTestError::Case::activeRequest, true);
    }

    // No co_await lies between the checks above and this line, so on the main executor two calls
    // cannot both get past them.
    isSetupModelQuickTestInProgress.set(true);
    struct Lower {
        WorkspaceModel& model;
        // A destructor lowers the flag, which covers every early co_return below as well as
        // exceptions.
        ~Lower() { model.isSetupModelQuickTestInProgress.set(false); }
    } lower{*this};

    if (!unsettledSetupTestWorkerIDs().empty()) {
        if (phaseChanged) phaseChanged(KORVELSetupModelQuickTestPhase::cleaningUp);
        const std::stop_token token = co_await currentStopToken();
        // A copy, because the set may change while the loop is suspended in a release.
        const std::set<UUID> leftOver = unsettledSetupTestWorkerIDs();
        for (const UUID& workerID : leftOver) {
            bool settled = false;
            if (!token.stop_requested()) {
                // A release that has begun is shielded from cancellation, while the token is
                // tested before each one. If a stop arrives during the first of two, the first
                // finishes, the second is not begun and the test is refused.
                Task<bool> release = releaseSessionWorker(workerID, false).withStopToken(std::stop_token());
                settled = co_await std::move(release);
            }
            if (!settled) co_return refusal(model, QuickTestError::Case::cleanupUnconfirmed, false);
        }
    }

    // The random ID stands in for a Session ID in the client factory, the ledger and the maps, so
    // the test does not touch a real Session's entries.
    const UUID workerID = UUID::random();
    const UUID requestID = UUID::random();
    std::shared_ptr<RuntimeServing> client = hasSessionWorkers() ? sessionRuntimeClientFactory_(workerID) : runtimeClient_;
    if (!client) {
        KORVELSetupModelQuickTestResult result = refusal(model, QuickTestError::Case::cleanupUnconfirmed, true);
        // Replaces only the text of the refusal: no client could be had, which has nothing to do
        // with clean-up, and since no worker was started cleanupConfirmed stays true.
        result.message = RuntimeClientError(RuntimeClientError::Case::serviceUnavailable).description();
        co_return result;
    }
    auto lease = std::make_shared<KORVELSetupTestMemoryLease>(requestID);
    // The handler owns the lease and the ledger through shared pointers and does not capture the
    // model, so it stays usable on whatever thread the client calls it from.
    client->setMemoryLeaseHandler([lease, supervisor = sessionWorkerMemorySupervisor_, workerID](RuntimeMemoryLeaseRequest request) {
        return grantTestGrowth(lease, supervisor, workerID, std::move(request));
    });

    QuickTestRun run(*this, client, std::move(model), workerID, requestID, lease, phaseChanged);
    KORVELSetupModelQuickTestResult result;
    {
        // Runs on the cancelling thread: refuse growth and end the worker at once.
        const std::stop_token token = co_await currentStopToken();
        // If the stop was requested earlier, the constructor runs the callback at once. The
        // destructor waits for a callback running on another thread, so after this scope none can
        // still be at work on the lease or the client.
        std::stop_callback<std::function<void()>> onCancel(token, std::function<void()>([lease, client] {
                                                               lease->end();
                                                               (void)client->terminateWorker();
                                                           }));
        Task<KORVELSetupModelQuickTestResult> running = run.run();
        result = co_await std::move(running);
    }
    lease->end();
    co_return result;
}

}  // namespace korvel
