/*
 * Carries a memory budget in GiB from the stored setting to the supervisor's ledger and to the
 * runtimes, and gathers what the workers use into one status snapshot. With Session workers, each
 * one receives the budget and then the headroom that the fallback reservation takes outside it;
 * otherwise only the shared runtime is configured. Replies are checked, and a wrong one is thrown
 * to the caller, so a budget change may stop partway.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

namespace {

// The budget must already be resolved or range-checked, because a negative count would become a
// huge unsigned one. For example, 16 GiB gives 17179869184 bytes.
std::uint64_t budgetBytes(std::int64_t gigabytes) {
    return static_cast<std::uint64_t>(gigabytes) * LocalMemoryBudgetPolicy::bytesPerGiB;
}

// What the ledger holds outside the workers: the protected fallback's reservation.
Task<std::uint64_t> externalMemoryHeadroom(SessionWorkerMemorySupervisor* supervisor) {
    // Without a supervisor or a snapshot nothing is known to be reserved, so the headroom is 0.
    if (!supervisor) co_return 0;
    const auto snapshot = co_await supervisor->snapshot();
    co_return snapshot ? snapshot->fallbackReservationBytes : 0;
}

// The worker must echo the bytes it took, so a stale or foreign reply is not taken as agreement.
Task<void> configureExternalMemoryHeadroom(RuntimeServing& worker, std::uint64_t headroom) {
    const RuntimeEvent reply = co_await worker.configureExternalMemoryHeadroom(headroom);
    // The text is compared as plain decimal digits: for a headroom of 4096 only "4096" passes,
    // while "04096" or an empty text throws.
    if (reply.kind != RuntimeEventKind::memoryConfigured || reply.text != std::to_string(headroom)) {
        throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    }
}

}  // namespace

// An override is resolved against the machine's memory and returned before the defaults are
// touched, so it is neither mixed with the stored value nor written over it.
std::int64_t WorkspaceModel::persistedLocalMemoryBudgetGiB(UserDefaults& defaults) const {
    assertOnMain();
    if (localMemoryBudgetGiBOverride_) return LocalMemoryBudgetPolicy::resolvedGiB(*localMemoryBudgetGiBOverride_, machineMemoryBytes_);
    // A text, even one of digits, reads as nothing stored.
    const std::optional<std::int64_t> stored = defaults.integer(LocalMemoryBudgetPolicy::storageKey);
    const std::int64_t resolved = LocalMemoryBudgetPolicy::resolvedGiB(stored, machineMemoryBytes_);
    // An empty optional also differs from the resolved value, so the first read stores a budget.
    // Later reads write only when resolving changes the number.
    if (stored != resolved) defaults.setInteger(LocalMemoryBudgetPolicy::storageKey, resolved);
    return resolved;
}

// The ledger takes the new maximum before the runtime answers. A wrong reply therefore throws with
// the ledger already changed, which is why applyAndPersistLocalMemoryBudget applies the previous
// budget again after a failure.
Task<void> WorkspaceModel::applyRuntimeMemoryBudget(std::int64_t gigabytes, std::shared_ptr<RuntimeServing> runtime) {
    assertOnMain();
    if (sessionWorkerMemorySupervisor_) co_await sessionWorkerMemorySupervisor_->configureMaximum(budgetBytes(gigabytes));
    const RuntimeEvent reply = co_await runtime->configureMemory(budgetBytes(gigabytes));
    if (reply.kind != RuntimeEventKind::memoryConfigured) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
}

Task<void> WorkspaceModel::applySessionWorkerMemoryConfiguration(std::int64_t gigabytes, std::shared_ptr<RuntimeServing> worker) {
    assertOnMain();
    co_await applyRuntimeMemoryBudget(gigabytes, worker);
    // Read after the budget has been applied, so a reservation that changed during that wait is
    // the one sent.
    const std::uint64_t headroom = co_await externalMemoryHeadroom(sessionWorkerMemorySupervisor_.get());
    co_await configureExternalMemoryHeadroom(*worker, headroom);
}

Task<void> WorkspaceModel::synchronizeSessionWorkerExternalMemoryHeadroom() {
    assertOnMain();
    const std::uint64_t headroom = co_await externalMemoryHeadroom(sessionWorkerMemorySupervisor_.get());
    std::vector<std::shared_ptr<RuntimeServing>> workers;
    // Shared pointers are copied out because each configuration suspends; the clients stay alive
    // even if their entries leave the map. The first worker that throws ends the round.
    for (const auto& [sessionID, client] : sessionRuntimeClients()) workers.push_back(client);
    for (const auto& worker : workers) co_await configureExternalMemoryHeadroom(*worker, headroom);
}

Task<void> WorkspaceModel::applyRuntimeMemoryBudget(std::int64_t gigabytes) {
    assertOnMain();
    if (!hasSessionWorkers()) {
        co_await applyRuntimeMemoryBudget(gigabytes, runtimeClient_);
        co_return;
    }
    // Needed when no worker is present, since the loop below then does nothing. With two workers
    // the ledger receives the same maximum three times, once here and once through each worker's
    // configuration.
    if (sessionWorkerMemorySupervisor_) co_await sessionWorkerMemorySupervisor_->configureMaximum(budgetBytes(gigabytes));
    // The workers present now; ones created meanwhile configure themselves when they start.
    std::vector<std::shared_ptr<RuntimeServing>> workers;
    for (const auto& [sessionID, client] : sessionRuntimeClients()) workers.push_back(client);
    for (const auto& worker : workers) co_await applySessionWorkerMemoryConfiguration(gigabytes, worker);
}

Task<void> WorkspaceModel::refreshLocalMemoryStatus() {
    assertOnMain();
    std::optional<LocalMemorySafetySnapshot> policy;
    // This is the only suspension, and it comes first: everything after it is read in one stretch
    // on the main executor, so the worker list and the model IDs belong to the same moment.
    if (sessionWorkerMemorySupervisor_) policy = co_await sessionWorkerMemorySupervisor_->snapshot();

    std::vector<KORVELLocalWorkerMemoryObservation> workers;
    auto observe = [](const RuntimeWorkerMemorySample& sample, KORVELLocalWorkerMemoryObservation::Role role,
                      std::vector<std::string> modelIDs) {
        return KORVELLocalWorkerMemoryObservation{std::move(role),        sample.processID,
                                                  std::move(modelIDs),    sample.residentBytes,
                                                  sample.physicalFootprintBytes, sample.lifetimeMaximumPhysicalFootprintBytes,
                                                  sample.sampledAt};
    };
    for (const auto& [sessionID, client] : sessionRuntimeClients()) {
        const auto sample = client ? client->workerMemorySample() : std::nullopt;
        // A worker without a sample is left out rather than shown with zero memory.
        if (!sample) continue;
        std::vector<std::string> modelIDs;
        if (auto loaded = loadedModelIDsBySession().find(sessionID); loaded != loadedModelIDsBySession().end()) {
            modelIDs.assign(loaded->second.begin(), loaded->second.end());  // a std::set: already ascending
        }
        workers.push_back(observe(*sample, {KORVELLocalWorkerMemoryObservation::Role::Kind::session, sessionID}, std::move(modelIDs)));
    }
    if (const auto sample = runtimeClient_->workerMemorySample()) {
        std::vector<std::string> modelIDs;
        const ProtectedFallbackStatus& fallback = protectedFallbackStatus();
        // The shared runtime is listed whenever it has a sample, but a model is named only while
        // the fallback status is protectedModel.
        if (fallback.kind == ProtectedFallbackStatus::Case::protectedModel) modelIDs.push_back(fallback.modelID);
        workers.push_back(observe(*sample, {KORVELLocalWorkerMemoryObservation::Role::Kind::sharedRuntime, std::nullopt},
                                  std::move(modelIDs)));
    }
    localMemoryStatus.set(KORVELLocalMemoryStatusSnapshot::make(std::move(policy), std::move(workers)));
}

}  // namespace korvel
