/*
 * Turns the stored memory budget, the field's draft and the workspace's memory snapshot into what
 * the Memory page shows, and turns edits back into a stored budget. Edits and stepper presses take
 * one path: setDraft writes the draft to the view state, commitDraft validates it and stores an
 * accepted value, and the stored-change subscription then calls storedBudgetChanged, which hands
 * the budget to the workspace. That subscription exists only between pageAppeared and
 * pageDisappeared. The subscriptions made in the constructor last as long as the object and only
 * ask for a redraw through tell.
 */
#include "Application/Settings/ModelsMemoryPageModel.h"

#include <algorithm>
#include <limits>

#include "Application/LocalModelsPresentation/LocalModelsCapacity.h"
#include "Application/Settings/SettingsViewState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel {

namespace Policy = LocalMemoryBudgetPolicy;

namespace {

// GiB × 2^30, held at 2^64 − 1; a negative count is 0.
std::uint64_t gibBytes(std::int64_t gigabytes) {
    // The check comes before the cast, because −1 as an unsigned number would be 2^64 − 1 and
    // would come out as the largest limit instead of none.
    if (gigabytes <= 0) return 0;
    const auto bytes = checkedMultiply(static_cast<std::uint64_t>(gigabytes), Policy::bytesPerGiB);
    // 16 GiB gives 17179869184 bytes. From 2^34 GiB on, the product no longer fits in 64 bits and
    // the maximum is returned instead of a wrapped, small figure.
    return bytes ? *bytes : std::numeric_limits<std::uint64_t>::max();
}

std::string pressureText(LocalMemoryPressure pressure) {
    switch (pressure) {
        case LocalMemoryPressure::normal: return "Normal";
        case LocalMemoryPressure::elevated: return "Elevated";
        case LocalMemoryPressure::high: return "High";
        case LocalMemoryPressure::critical: return "Critical";
        case LocalMemoryPressure::emergency: return "Emergency";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
    // warn when a new pressure level has no text.
    return "Normal";
}

}  // namespace

ModelsMemoryPageModel::ModelsMemoryPageModel(WorkspaceModel& workspace, std::shared_ptr<UserDefaults> defaults, SettingsViewState& state,
                                             Calls calls)
    : workspace_(workspace), defaults_(std::move(defaults)), state_(state), calls_(std::move(calls)) {
    // Filling the empty members here lets configure and setAutomaticModelCaching call them without
    // a check. The lambdas capture this, which stays valid because the class can be neither copied
    // nor moved.
    if (!calls_.configureMemoryBudget) calls_.configureMemoryBudget = [this](std::int64_t gigabytes) { workspace_.configureMemoryBudget(gigabytes); };
    if (!calls_.setAutomaticModelCaching) calls_.setAutomaticModelCaching = [this](bool enabled) { workspace_.setAutomaticModelCaching(enabled); };
    const auto redraw = [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) tell();
    };
    // One subscription covers both workspace properties the rows read.
    workspaceChanges_ = workspace_.registrar().observe("", [this](std::string_view property, ObservationPhase phase) {
        // Changes to other workspace properties are dropped here. A row that starts to read
        // another property needs its name added, or it will not redraw when that property changes.
        if (phase == ObservationPhase::didChange && (property == "localMemoryStatus" || property == "runtimeStatus")) tell();
    });
    stateChanges_ = state_.registrar.observe("systemMemorySnapshot", redraw);
    LocalModelLibrary& library = workspace_.localModels();
    // Only one of the two library subscriptions is made: the registrar when the library has one,
    // else its change notifier. Making both could redraw twice for one change.
    if (ObservationRegistrar* registrar = library.registrar()) {
        libraryChanges_ = registrar->observe("", redraw);
    } else {
        libraryNotices_ = library.changes().observe([this] { tell(); });
    }
}

// Members are destroyed in reverse order of declaration, so the subscriptions, whose callbacks
// capture this, go before calls_, defaults_ and changed. Keep them declared last.
ModelsMemoryPageModel::~ModelsMemoryPageModel() = default;

std::uint64_t ModelsMemoryPageModel::machineMemoryBytes() const { return workspace_.machineMemoryBytes(); }

std::int64_t ModelsMemoryPageModel::machineCeilingGiB() const { return Policy::maximumGiBForMachine(machineMemoryBytes()); }

// Returns the stored number as it is, so a value written from elsewhere may lie outside the
// allowed range until the next pageAppeared normalises it.
std::int64_t ModelsMemoryPageModel::storedBudgetGiB() const { return defaults_->integer(Policy::storageKey).value_or(Policy::defaultGiB); }

// With 64 stored and a ceiling of 24 this gives 24, while storedBudgetGiB still gives 64.
std::int64_t ModelsMemoryPageModel::effectiveBudgetGiB() const { return std::min(storedBudgetGiB(), machineCeilingGiB()); }

const std::string& ModelsMemoryPageModel::draft() const { return state_.localMemoryBudgetDraft(); }

LocalMemoryBudgetPolicy::DraftValidation ModelsMemoryPageModel::draftValidation() const {
    return Policy::validateDraft(draft(), machineCeilingGiB());
}

std::string ModelsMemoryPageModel::allowedRangeText() const {
    return "Allowed range: " + std::to_string(minimumBudgetGiB) + "\u2013" + std::to_string(machineCeilingGiB()) +
           " GiB. The protected 4 GiB system reserve is never included.";
}

void ModelsMemoryPageModel::tell() const {
    // The page may not have set the callback yet, and calling an empty std::function throws.
    if (changed) changed();
}

void ModelsMemoryPageModel::configure(std::int64_t gigabytes) { calls_.configureMemoryBudget(gigabytes); }

void ModelsMemoryPageModel::pageAppeared() {
    // Dropped before the write below, so that storing the normalised value does not run
    // storedBudgetChanged and apply the budget a second time. It also makes a repeated appearance
    // start afresh.
    storedChanges_.reset();
    // The optional is passed on as it is, so the policy can tell an absent value from a stored
    // one.
    const std::int64_t normalised = Policy::resolvedGiB(defaults_->integer(Policy::storageKey), machineMemoryBytes());
    defaults_->setInteger(Policy::storageKey, normalised);
    const std::int64_t stored = storedBudgetGiB();
    state_.localMemoryBudgetDraft.set(std::to_string(stored));
    configure(stored);
    // Subscribed last, once the draft and the workspace agree with the stored value. From here on,
    // storedBudgetChanged keeps them in step.
    storedChanges_ = defaults_->observe(Policy::storageKey, [this] { storedBudgetChanged(); });
    tell();
}

void ModelsMemoryPageModel::pageDisappeared() { storedChanges_.reset(); }

void ModelsMemoryPageModel::storedBudgetChanged() {
    const std::int64_t stored = storedBudgetGiB();
    const std::string text = std::to_string(stored);
    // After typing 8 the draft already reads "8", so it is left alone. An outside write of 12
    // replaces it with "12". Setting the draft here does not go through commitDraft, so the
    // handler causes no further write.
    if (draft() != text) state_.localMemoryBudgetDraft.set(text);
    configure(stored);
    tell();
}

void ModelsMemoryPageModel::setDraft(std::string draft) {
    // The draft must be set first, since commitDraft reads it back from the view state.
    state_.localMemoryBudgetDraft.set(std::move(draft));
    commitDraft();
}

void ModelsMemoryPageModel::commitDraft() {
    const auto validation = draftValidation();
    // An unchanged value is not written, so retyping the present budget does not apply it again.
    // With 8 stored, an accepted "12" is written and reaches the workspace through
    // storedBudgetChanged. While the page is hidden it is only stored, and the next pageAppeared
    // applies it.
    if (validation.value && *validation.value != storedBudgetGiB()) {
        // The stored-change handler applies it while the page is shown.
        defaults_->setInteger(Policy::storageKey, *validation.value);
    }
    // Told for a rejected draft too, because the text under the field depends on the draft and not
    // only on the stored value.
    tell();
}

// Steps from the stored budget, not from the text in the field. If 24 is stored and validation
// refuses "25", the draft shows 25, the stored value stays 24, and another press gives 25 again.
void ModelsMemoryPageModel::increment() {
    const std::int64_t stored = storedBudgetGiB();
    // At the largest 64-bit value the sum would overflow, so the stored number is kept.
    const auto next = checkedAdd(stored, std::int64_t{1});
    setDraft(std::to_string(next ? *next : stored));
}

void ModelsMemoryPageModel::decrement() {
    const std::int64_t stored = storedBudgetGiB();
    // The subtraction runs only above the minimum, so it cannot overflow for a very low stored
    // value. 9 becomes 8, 5 becomes 4, and 4 or −3 becomes 4.
    setDraft(std::to_string(stored > minimumBudgetGiB ? std::max(stored - 1, minimumBudgetGiB) : minimumBudgetGiB));
}

bool ModelsMemoryPageModel::automaticModelCaching() const { return workspace_.localModels().automaticModelCaching(); }

void ModelsMemoryPageModel::setAutomaticModelCaching(bool enabled) {
    calls_.setAutomaticModelCaching(enabled);
    // Redraws even if the library reports no change, so a switch the user has flipped goes back to
    // the library's value when the request had no effect.
    tell();
}

std::string ModelsMemoryPageModel::localWorkerLabel(const KORVELLocalWorkerMemoryObservation& worker) const {
    std::string names;
    // Without a catalogue no ID can be turned into a name, and the label falls back to the text
    // for no model.
    if (const auto& catalogue = workspace_.localModels().catalogue()) {
        for (const std::string& id : worker.modelIDs) {
            const auto found = std::find_if(catalogue->models.begin(), catalogue->models.end(), [&](const CuratedModel& m) { return m.id == id; });
            if (found == catalogue->models.end()) continue;
            if (!names.empty()) names += ", ";
            names += found->displayName;
        }
    }
    // Also covers a worker whose model IDs are all unknown to the catalogue, so this text does not
    // prove that the worker holds nothing.
    if (names.empty()) names = "No resident model";
    const char* role = worker.role.kind == KORVELLocalWorkerMemoryObservation::Role::Kind::sharedRuntime ? "Shared fallback worker" : "Session worker";
    return std::string(role) + " \u00b7 " + names + " \u00b7 PID " + std::to_string(worker.processID);
}

ModelsMemoryPageModel::Status ModelsMemoryPageModel::status(std::string_view locale) const {
    const auto gib = [locale](std::uint64_t bytes) { return LocalModelsCapacity::binaryGiB(bytes, locale); };
    // One snapshot for every row of this evaluation.
    const std::optional<KORVELLocalMemoryStatusSnapshot> snapshot = workspace_.localMemoryStatus();
    // Points into the local snapshot and must not outlive this call. It is null without a
    // snapshot, and also when the snapshot carries no policy.
    const LocalMemorySafetySnapshot* ledger = snapshot && snapshot->policy ? &*snapshot->policy : nullptr;
    const std::uint64_t machine = machineMemoryBytes();
    const std::uint64_t effective = gibBytes(effectiveBudgetGiB());
    // Takes the field as a member pointer, so the null check stands in one place. Without a
    // ledger, each row shows the fallback given with it: a figure from the policy or the stored
    // budget, or 0.
    const auto fromLedger = [&](std::uint64_t LocalMemorySafetySnapshot::*field, std::uint64_t fallback) {
        return gib(ledger != nullptr ? ledger->*field : fallback);
    };

    Status result;
    result.hasSnapshot = snapshot.has_value();
    // The machine row uses whole-number division, so 16.9 GiB is shown as 16 GiB.
    result.rows = {
        {"Machine RAM", std::to_string(machine / Policy::bytesPerGiB) + " GiB"},
        {"System reclaimable estimate", gib(state_.systemMemorySnapshot().availableBytes)},
        {"Protected system reserve", fromLedger(&LocalMemorySafetySnapshot::protectedSystemReserveBytes, Policy::protectedSystemReserveBytes)},
        {"Configured Local limit", fromLedger(&LocalMemorySafetySnapshot::configuredMaxBytes, gibBytes(storedBudgetGiB()))},
        {"Effective Local limit", fromLedger(&LocalMemorySafetySnapshot::effectiveBudgetBytes, effective)},
        {"Model envelopes reserved", fromLedger(&LocalMemorySafetySnapshot::committedModelBytes, 0)},
        {"Protected fallback reservation", fromLedger(&LocalMemorySafetySnapshot::fallbackReservationBytes, 0)},
        {"Pending model loads", fromLedger(&LocalMemorySafetySnapshot::pendingLoadBytes, 0)},
        {"Active request reservations", fromLedger(&LocalMemorySafetySnapshot::requestReservationBytes, 0)},
        {"Unreserved KORVEL capacity", fromLedger(&LocalMemorySafetySnapshot::unreservedBytes, effective)},
        {"Memory pressure", ledger != nullptr ? pressureText(ledger->pressure) : awaitingRuntime},
    };
    // Both branches add the same two labels, so the rows keep their number and order when the
    // first sample arrives.
    if (snapshot) {
        const std::size_t count = snapshot->workers.size();
        result.rows.push_back({"Live MLX physical footprint", gib(snapshot->currentPhysicalFootprintBytes) + " across " + std::to_string(count) +
                                                                  (count == 1 ? " worker" : " workers")});
        result.rows.push_back({"Peak since worker launch", gib(snapshot->lifetimeMaximumPhysicalFootprintBytes)});
        if (count == 0) result.noWorkerNotice = noWorkerText;
        for (const KORVELLocalWorkerMemoryObservation& worker : snapshot->workers) {
            result.workers.push_back({localWorkerLabel(worker), gib(worker.physicalFootprintBytes) + " current \u00b7 " +
                                                                    gib(worker.lifetimeMaximumPhysicalFootprintBytes) + " peak"});
        }
    } else {
        result.rows.push_back({"Live MLX physical footprint", awaitingRuntime});
        result.rows.push_back({"Peak since worker launch", awaitingRuntime});
    }
    return result;
}

ModelsMemoryPageModel::RuntimeRow ModelsMemoryPageModel::runtimeRow(RuntimeStatus status) {
    switch (status) {
        case RuntimeStatus::available:
        case RuntimeStatus::ready:
        case RuntimeStatus::generating: return {"Isolated Local runtime is available.", "checkmark.shield", "available"};
        case RuntimeStatus::unavailable: return {"Isolated runtime service is unavailable.", "exclamationmark.triangle", "unavailable"};
        case RuntimeStatus::checking:
        case RuntimeStatus::loading:
        case RuntimeStatus::preflighting:
        // The states still in progress leave the switch and share the "checking" row below, as
        // would a value outside the enumerators.
        case RuntimeStatus::waiting: break;
    }
    return {"Checking isolated runtime service\u2026", "hourglass", "checking"};
}

ModelsMemoryPageModel::RuntimeRow ModelsMemoryPageModel::runtimeRow() const { return runtimeRow(workspace_.runtimeStatus()); }

}  // namespace korvel
