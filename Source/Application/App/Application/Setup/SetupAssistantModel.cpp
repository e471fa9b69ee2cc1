/*
 * Runs one open setup assistant: step rules, status texts and the navigation bar are worked out on
 * demand from the observed fields, the workspace and the coordinator's record. User actions enter
 * through select and perform, and moves between steps go through show, which also tells the
 * coordinator. A memory save is a detached task that awaits the workspace, moves on and then
 * lowers the busy flag. The observer set up in make feeds stored budget changes back into the
 * draft and the verification decision. The model must be held by a shared_ptr, because a save
 * calls shared_from_this.
 */
#include "Application/Setup/SetupAssistantModel.h"

#include <exception>
#include <string_view>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/SystemMemorySnapshot.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

namespace Policy = LocalMemoryBudgetPolicy;

// Subscribing waits until construction is over, because no weak pointer to the model can be had
// inside its constructor.
std::shared_ptr<SetupAssistantModel> SetupAssistantModel::make(Executor& mainExecutor, Inputs inputs) {
    auto model = std::make_shared<SetupAssistantModel>(mainExecutor, std::move(inputs));
    // The observer holds the model weakly: a write from another thread is taken to the main one.
    std::weak_ptr<SetupAssistantModel> weak = model;
    model->budgetObservation_ = model->inputs_.defaults->observe(Policy::storageKey, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        Executor& executor = self->registrar.executor();
        if (executor.isCurrent()) {
            self->storedBudgetChanged();
            return;
        }
        // The posted call captures the weak pointer again, not self, so a queued notification does
        // not prolong the model's life and does nothing if the model is gone by then.
        executor.post([weak] {
            if (const auto model = weak.lock()) model->storedBudgetChanged();
        });
    });
    return model;
}

SetupAssistantModel::SetupAssistantModel(Executor& mainExecutor, Inputs inputs) : registrar(mainExecutor), inputs_(std::move(inputs)) {
    registrar.assertOnExecutor();
    const KORVELSetupPersistentState& state = coordinator().state();
    // A requested initialStep wins over the stored lastStep. It is set directly, not through show,
    // so opening the assistant does not change the record; appeared corrects a step that is not
    // available.
    selectedStep.set(inputs_.initialStep.value_or(state.lastStep));
    if (state.modelVerification) selectedSetupModel.set(state.modelVerification->selection);
    const std::int64_t stored = readStoredBudget();
    localMemoryBudgetGiB.set(stored);
    memoryDraft.set(std::to_string(stored));
}

std::int64_t SetupAssistantModel::readStoredBudget() const {
    return inputs_.defaults->integer(Policy::storageKey).value_or(Policy::defaultGiB);
}

// ---- Figures ----

std::uint64_t SetupAssistantModel::machineMemoryBytes() const {
    if (inputs_.workspace != nullptr) return inputs_.workspace->machineMemoryBytes();
    return SystemMemorySnapshot::current().physicalBytes;
}

std::int64_t SetupAssistantModel::machineMemoryGiB() const { return static_cast<std::int64_t>(machineMemoryBytes() / Policy::bytesPerGiB); }

std::int64_t SetupAssistantModel::permittedMaximumGiB() const { return Policy::maximumGiBForMachine(machineMemoryBytes()); }

// ---- Steps ----

bool SetupAssistantModel::isBusy() const { return isApplyingMemoryBudget() || quickTestTask().has_value(); }

// Complete and passable differ: a deferral opens the later steps through isAvailable, yet
// modelRoles counts as complete here only with a passed Quick Test or a matching verified
// decision.
bool SetupAssistantModel::stepIsComplete(KORVELSetupStep step) const {
    switch (step) {
        case KORVELSetupStep::welcome:
        case KORVELSetupStep::appearance:
            return true;
        case KORVELSetupStep::memory:
            return committedMemoryIsValid();
        case KORVELSetupStep::models:
            return setupModelSelection().has_value();
        case KORVELSetupStep::modelRoles:
            return setupModelQuickTestPassed();
        case KORVELSetupStep::readiness:
            return coordinator().state().isCompleted;
    }
    return false;
}

// The conditions build up along the step order, so an invalid budget closes everything after
// Memory, whatever was decided about the model.
bool SetupAssistantModel::isAvailable(KORVELSetupStep step) const {
    switch (step) {
        case KORVELSetupStep::welcome:
        case KORVELSetupStep::memory:
            return true;
        case KORVELSetupStep::models:
        case KORVELSetupStep::modelRoles:
            return committedMemoryIsValid();
        case KORVELSetupStep::appearance:
        case KORVELSetupStep::readiness:
            return committedMemoryIsValid() && verificationDecisionAllowsContinuation();
    }
    return false;
}

KORVELSetupStep SetupAssistantModel::furthestAvailableStep() const {
    // Searches from the last step back. With a valid budget but no decision, readiness and
    // appearance fail and modelRoles is returned. Memory is available in any state, so the search
    // ends there at the latest.
    for (auto step = allSetupSteps.rbegin(); step != allSetupSteps.rend(); ++step) {
        if (isAvailable(*step)) return *step;
    }
    return KORVELSetupStep::welcome;
}

std::optional<KORVELSetupStep> SetupAssistantModel::adjacentStep(int offset) const {
    // Worked out as a signed int so that welcome with offset -1 gives -1 and is refused before the
    // cast to size_t; readiness with offset 1 gives 6, the table's size, and is refused too.
    const int position = static_cast<int>(selectedStep()) + offset;
    if (position < 0 || position >= static_cast<int>(allSetupSteps.size())) return std::nullopt;
    return allSetupSteps[static_cast<std::size_t>(position)];
}

bool SetupAssistantModel::stepRowIsEnabled(KORVELSetupStep step) const { return isAvailable(step) && !isBusy(); }

std::string SetupAssistantModel::sidebarNote() const {
    const KORVELSetupPersistentState& state = coordinator().state();
    if (state.isCompleted) return "Setup is complete. You can reopen this assistant from Help or Settings.";
    if (state.suppressesAutomaticPresentation) {
        return "Automatic startup presentation is off. You can reopen this assistant from Help or Settings.";
    }
    return "Until setup is complete, this assistant opens at startup. Close Setup preserves committed progress.";
}

void SetupAssistantModel::select(KORVELSetupStep step) {
    if (!stepRowIsEnabled(step)) return;
    show(step);
}

void SetupAssistantModel::show(KORVELSetupStep step) {
    const KORVELSetupStep previous = selectedStep();
    if (previous == step) return;
    selectedStep.set(step);
    coordinator().visit(step);
    // The wish to return to verification lasts for one stay on Memory; leaving the step by any
    // move through show drops it.
    if (previous == KORVELSetupStep::memory) returnToVerificationAfterMemorySave.set(false);
}

// ---- Model choice and verification ----

std::optional<KORVELSetupModelSelection> SetupAssistantModel::setupModelSelection() const {
    const auto model = setupModel();
    if (!model || !model->revision) return std::nullopt;
    return KORVELSetupModelSelection{model->id, *model->revision};
}

bool SetupAssistantModel::setupModelQuickTestPassed() const {
    const auto selection = setupModelSelection();
    if (!selection) return false;
    const auto& results = quickTestResults();
    // A result from this window outranks the stored decision, so a failed rerun counts as not
    // passed even while the record still says verified.
    if (const auto found = results.find(*selection); found != results.end()) return found->second.passed;
    const auto& verification = coordinator().state().modelVerification;
    // The whole selection must match: a model verified at one revision does not count after its
    // revision changes.
    return verification && verification->kind == KORVELSetupModelVerification::Kind::verified && verification->selection == selection;
}

bool SetupAssistantModel::verificationDecisionAllowsContinuation() const {
    const KORVELSetupPersistentState& state = coordinator().state();
    const auto& verification = state.modelVerification;
    // A deferral holds for whichever model is chosen now, because its selection is not compared. A
    // verified decision further down must match the current model and revision. Quick Test results
    // are not consulted, so a passed test opens the later steps only once it has been accepted
    // into the record.
    if (verification && verification->kind == KORVELSetupModelVerification::Kind::deferred) return true;
    if (state.isCompleted) return true;
    const auto selection = setupModelSelection();
    if (!selection) return false;
    return verification && verification->kind == KORVELSetupModelVerification::Kind::verified && verification->selection == selection;
}

// ---- Memory step ----

Policy::DraftValidation SetupAssistantModel::memoryValidation() const { return Policy::validateDraft(memoryDraft(), permittedMaximumGiB()); }

bool SetupAssistantModel::committedMemoryIsValid() const {
    // The committed budget goes through the same text check as the draft, so both obey one rule. A
    // stored value above what this machine permits fails here and closes the steps after Memory.
    return Policy::validateDraft(std::to_string(localMemoryBudgetGiB()), permittedMaximumGiB()).value.has_value();
}

SetupAssistantModel::MemoryStatus SetupAssistantModel::memoryStatus() const {
    using Kind = MemoryStatus::Kind;
    if (isApplyingMemoryBudget()) return {Kind::applying, "Applying Local memory budget…", "", ""};
    // An apply error outranks the draft's own verdict, so it stays in view while the user edits,
    // until memoryApplyError is cleared, as the next accepted save does.
    if (const auto& error = memoryApplyError()) return {Kind::applyError, *error, "exclamationmark.triangle", "setup-memory-apply-error"};
    const auto validation = memoryValidation();
    if (validation.warning) return {Kind::warning, *validation.warning, "exclamationmark.triangle", "setup-memory-warning"};
    if (validation.value == localMemoryBudgetGiB()) return {Kind::saved, "Local memory budget is saved", "checkmark.circle", ""};
    return {Kind::valid, "Valid value. Select Save & Continue to apply it.", "square.and.arrow.down", ""};
}

void SetupAssistantModel::useMinimumMemory() { memoryDraft.set(std::to_string(Policy::minimumGiB)); }

void SetupAssistantModel::saveMemoryBudgetAndContinue() {
    if (isApplyingMemoryBudget() || quickTestTask().has_value()) return;
    const auto value = memoryValidation().value;
    if (!value || inputs_.workspace == nullptr) return;
    // Read before the save starts: once the new budget is stored, storedBudgetChanged may
    // overwrite localMemoryBudgetGiB, and the save could no longer tell whether the value changed.
    const std::int64_t previous = localMemoryBudgetGiB();
    // Raised before the task is started, so a second press is refused at the top of this method.
    isApplyingMemoryBudget.set(true);
    memoryApplyError.set(std::nullopt);
    detach(registrar.executor(), save(shared_from_this(), *value, previous));
}

// A static coroutine taking the shared pointer by value keeps the model alive in its own frame
// across the await, which a member coroutine's bare this would not do.
Task<void> SetupAssistantModel::save(std::shared_ptr<SetupAssistantModel> self, std::int64_t value, std::int64_t previous) {
    std::exception_ptr failure;
    try {
        Task<void> applying = self->inputs_.workspace->applySetupMemoryBudget(value, *self->inputs_.defaults);
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The error is set while the flag is still up; memoryStatus shows it as soon as the flag
        // drops. The step and the draft stay, so the user can try again.
        self->memoryApplyError.set(saveFailureText(failure));
        self->isApplyingMemoryBudget.set(false);
        co_return;
    }
    // While the flag is up storedBudgetChanged leaves this to the save. Saving 8 over 8 keeps a
    // verified decision; going from 4 to 8 drops it.
    if (value != previous) self->invalidateVerificationForMemoryChange();
    // The workspace stored it already; an equal write is silent.
    self->inputs_.defaults->setInteger(Policy::storageKey, value);
    // The target is chosen before show runs, since show clears the return flag on leaving Memory.
    self->show(self->returnToVerificationAfterMemorySave() ? KORVELSetupStep::modelRoles : KORVELSetupStep::models);
    // Lowered last, so a budget notification arriving during the write above still counts as this
    // save's own and does not invalidate a second time.
    self->isApplyingMemoryBudget.set(false);
}

// Rethrows the stored exception to sort it by type; the pointer must not be null. Handlers are
// tried from the top, so the broad std::exception one has to stay below the specific ones.
std::optional<std::string> SetupAssistantModel::saveFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const KORVELBackupError& error) {
        // The budget transaction's own refusals carry the user's sentence; anything else says more.
        for (const std::string_view reason : {WorkspaceModel::memoryBudgetOutOfRangeReason, WorkspaceModel::memoryBudgetNotSavedReason,
                                              WorkspaceModel::memoryBudgetUnconfirmedReason}) {
            if (error.text() == reason) return error.text();
        }
        return error.description();
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return std::string(error.what());
    } catch (...) {
        return std::string(WorkspaceModel::memoryBudgetApplyFailedMessage);
    }
}

void SetupAssistantModel::invalidateVerificationForMemoryChange() {
    // This asks the test to stop but does not clear quickTestTask, which isBusy reads.
    if (const auto& task = quickTestTask()) task->cancel();
    quickTestResults.set({});
    const auto& verification = coordinator().state().modelVerification;
    // A deferral is kept, because it does not rest on a test run under the old budget.
    if (verification && verification->kind == KORVELSetupModelVerification::Kind::verified) coordinator().recordModelVerification(std::nullopt);
}

void SetupAssistantModel::storedBudgetChanged() {
    const std::int64_t stored = readStoredBudget();
    // Ends notifications that bring no new value. Otherwise the stored value replaces the draft
    // too, including text the user has typed but not saved.
    if (stored == localMemoryBudgetGiB()) return;
    localMemoryBudgetGiB.set(stored);
    memoryDraft.set(std::to_string(stored));
    if (!isApplyingMemoryBudget()) invalidateVerificationForMemoryChange();
}

void SetupAssistantModel::continueWithoutVerification() {
    if (isBusy()) return;
    // Recorded before the move, so Appearance is already available when the step change is heard.
    coordinator().recordModelVerification(KORVELSetupModelVerification::deferred(setupModelSelection()));
    show(KORVELSetupStep::appearance);
}

// ---- Navigation bar ----

SetupAssistantModel::NavigationBar SetupAssistantModel::navigationBar() const {
    const bool busy = isBusy();
    NavigationBar bar;
    bar.close = {"Close Setup", "setup-close", !busy, false, Action::close};
    if (adjacentStep(-1)) bar.back = NavigationControl{"Back", "setup-back", !busy, false, Action::back};
    switch (selectedStep()) {
        case KORVELSetupStep::memory:
            // Saving depends on the draft being valid, whereas Finish below looks at the committed
            // budget; an unsaved draft does not hold up finishing.
            bar.primary.push_back({"Save & Continue", "", memoryValidation().value.has_value() && !busy, true, Action::saveMemory});
            break;
        case KORVELSetupStep::modelRoles:
            appendVerifyControls(bar.primary, busy);
            break;
        case KORVELSetupStep::readiness:
            bar.primary.push_back({"Finish Setup", "", verificationDecisionAllowsContinuation() && committedMemoryIsValid() && !busy, true,
                                   Action::finish});
            break;
        case KORVELSetupStep::welcome:
        case KORVELSetupStep::models:
        case KORVELSetupStep::appearance:
            bar.primary.push_back({"Continue", "", !busy, true, Action::advance});
            break;
    }
    return bar;
}

void SetupAssistantModel::perform(Action action) {
    // The bar is rebuilt at the moment of the press and serves as the guard, so a press from an
    // outdated view is refused. An action the current step does not offer stays disabled: advance
    // does nothing on Memory, which offers saveMemory instead.
    const NavigationBar bar = navigationBar();
    bool enabled = false;
    if (bar.close.action == action) enabled = bar.close.enabled;
    if (bar.back && bar.back->action == action) enabled = bar.back->enabled;
    for (const auto& control : bar.primary) {
        if (control.action == action) enabled = control.enabled;
    }
    if (!enabled) return;
    switch (action) {
        case Action::close:
            if (inputs_.close) inputs_.close();
            break;
        case Action::back:
            if (const auto step = adjacentStep(-1)) show(*step);
            break;
        case Action::advance:
            if (const auto step = adjacentStep(1)) show(*step);
            break;
        case Action::saveMemory:
            saveMemoryBudgetAndContinue();
            break;
        case Action::deferVerification:
            continueWithoutVerification();
            break;
        case Action::finish:
            // Completion is recorded before the callback, so whatever the host opens already finds
            // set-up finished.
            coordinator().complete();
            if (inputs_.openKORVEL) inputs_.openKORVEL();
            break;
        case Action::acceptVerification:
            acceptVerifiedModel(false);
            break;
        case Action::acceptVerificationAsDefault:
            acceptVerifiedModel(true);
            break;
    }
}

// ---- Presence ----

void SetupAssistantModel::appeared() {
    // The starting step may no longer be reachable: a stored readiness with a budget that is now
    // invalid lands on Memory.
    if (!isAvailable(selectedStep())) show(furthestAvailableStep());
}

void SetupAssistantModel::wentAway() {
    // Only the Quick Test is stopped; a running budget save holds its own reference to the model
    // and carries on.
    if (const auto& task = quickTestTask()) task->cancel();
}

}  // namespace korvel
