// The verify step of the setup assistant: the Quick Test of the setup model through the
// workspace, what its results say, and the decision recorded afterwards.

#include <exception>
#include <stop_token>

#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Setup/SetupAssistantModel.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel {

namespace {

using Verification = KORVELSetupModelVerification;

// Gives the sentence for a memory refusal; quickTestMessage uses it for refusals of the model load
// and of the test request. The switch has no default label, so a compiler that checks enum
// switches can point out a newly added code that has no text yet.
std::string reasonText(LocalMemoryReasonCode reason) {
    switch (reason) {
        // An admitting code still maps to a failure sentence, because quickTestMessage passes on
        // whatever code the load record holds.
        case LocalMemoryReasonCode::admittedMeasuredEnvelope:
            return "KORVEL could not complete the Local memory reservation. Try again. If the problem continues, contact support.";
        case LocalMemoryReasonCode::unknownRequiredCapacity:
            return "KORVEL does not have a verified memory requirement for the selected Local model. Choose another installed model or "
                   "contact support.";
        case LocalMemoryReasonCode::insufficientEffectiveBudget:
            return "The model needs more memory than is available within KORVEL’s Local budget.";
        case LocalMemoryReasonCode::pressureBlocksNewWork:
            return "The system is reporting high memory pressure. Close other apps or wait for memory pressure to fall, then try again.";
        case LocalMemoryReasonCode::arithmeticOverflow:
            return "KORVEL could not calculate a safe Local memory reservation.";
        case LocalMemoryReasonCode::hostMemoryUnavailable:
            return "KORVEL could not read this computer’s system memory status. Try again. If the problem continues, contact support.";
        case LocalMemoryReasonCode::staleHostMemorySnapshot:
            return "The system memory reading is out of date. Try again.";
        case LocalMemoryReasonCode::insufficientHostMemory:
            return "The system reported too little memory available for this operation.";
    }
    // Reached only for a value that matches no case above; the caller then gets an empty message.
    return {};
}

// The host's allocation figure, shown when the host check was reached or refused for lack of memory.
void appendHostAllocation(std::vector<SetupAssistantModel::LabelledValue>& rows, const std::optional<LocalHostMemoryAdmission>& host,
                          std::string_view locale) {
    if (!host) return;
    if (host->rejectionReason && *host->rejectionReason != LocalMemoryReasonCode::insufficientHostMemory) return;
    rows.push_back({"Available system memory for allocation", SetupAssistantModel::memoryAmount(host->availableForIncrementalAllocationBytes, locale)});
}

// Compares the whole selection, so a verification of the same model at another revision does not
// count, and neither does a deferred one.
bool isVerified(const std::optional<Verification>& verification, const KORVELSetupModelSelection& selection) {
    return verification && verification->kind == Verification::Kind::verified && verification->selection == selection;
}

}  // namespace

// Decides whether the verify step asks about the default model. With a default of model A at
// revision r1, a passed test of A at r1 gives false, A at r2 gives true, and model B gives true.
bool SetupAssistantModel::offersVerifiedDefaultChange() const {
    if (!setupModelQuickTestPassed()) return false;
    const auto selection = setupModelSelection();
    if (!selection) return false;
    const LocalModelLibrary* models = library();
    const auto preferred = models != nullptr ? models->preferredInstalledSessionModel() : std::nullopt;
    // With no default, or a default without a revision, there is nothing to compare against, so
    // accepting counts as a change.
    if (!preferred || !preferred->revision) return true;
    if (preferred->id == selection->modelID) return *preferred->revision != selection->revision;
    return true;
}

// Starts a test of the current setup model. A set task handle means a test is running; quickTest
// clears it at its end, so at most one test runs at a time and a second call returns without
// effect.
void SetupAssistantModel::runQuickTest() {
    if (isApplyingMemoryBudget() || quickTestTask().has_value() || inputs_.workspace == nullptr) return;
    const auto model = setupModel();
    // The revision is part of the key under which the result is stored, so a model without one
    // cannot be tested.
    if (!model || !model->revision) return;
    const KORVELSetupModelSelection selection{model->id, *model->revision};
    // Model and phase are set before the task exists, so modelRolesCard can show the row as under
    // test from the start.
    quickTestModel.set(selection);
    quickTestPhase.set(KORVELSetupModelQuickTestPhase::preparing);
    // The task posts its start, so its handle is stored before its body runs.
    quickTestTask.set(WorkspaceTask::start(registrar.executor(), quickTest(shared_from_this(), *model, selection, localMemoryBudgetGiB())));
}

// Runs the test to its end, stores the outcome and resets the running state. The parameters are
// taken by value because the coroutine outlives the call that started it; references could dangle
// after the first suspension.
Task<void> SetupAssistantModel::quickTest(std::shared_ptr<SetupAssistantModel> self, CuratedModel model, KORVELSetupModelSelection selection,
                                          std::int64_t budgetGiB) {
    // The phase callback holds only a weak reference, so a copy kept beyond the test does not keep
    // the assistant alive.
    std::weak_ptr<SetupAssistantModel> weak = self;
    KORVELSetupModelQuickTestResult result;
    try {
        Task<KORVELSetupModelQuickTestResult> running = self->inputs_.workspace->runSetupModelQuickTest(
            std::move(model), [weak](KORVELSetupModelQuickTestPhase phase) {
                if (const auto assistant = weak.lock()) assistant->quickTestPhase.set(phase);
            });
        result = co_await std::move(running);
    } catch (...) {
        // The workspace reports its failures as results; anything else still ends the test.
        result.modelID = selection.modelID;
        // The description must be built inside the handler, where std::current_exception still
        // refers to the caught exception.
        result.message = errorDescription(std::current_exception());
        // Unconfirmed cleanup also rules out keepsEarlierPass below, so an unexpected exception
        // replaces an earlier pass even when the test was cancelled.
        result.cleanupConfirmed = false;
    }
    // The token is read here and not in the handler, since C++ does not allow co_await inside a
    // catch block.
    const std::stop_token token = co_await currentStopToken();
    // A result reached under another budget says nothing about the current one. If the test began
    // at 8 GiB and the budget is now 12, the result is dropped, and a recorded verification stays
    // as it was.
    const bool budgetChanged = self->localMemoryBudgetGiB() != budgetGiB;
    // A cancelled rerun leaves an earlier pass standing.
    const bool keepsEarlierPass = result.cleanupConfirmed && token.stop_requested() && self->setupModelQuickTestPassed();
    if (!budgetChanged && !keepsEarlierPass) {
        // Read before the next statement moves the result away; the check after it still needs the
        // flag.
        const bool passed = result.passed;
        // One result is kept for each pair of model and revision; a rerun overwrites the previous
        // one.
        self->quickTestResults.modify([&](auto& results) { results.insert_or_assign(selection, std::move(result)); });
        // A failed test withdraws a recorded verification only if it was for this same model and
        // revision. A deferral, or the verification of another model, stays.
        if (!passed && isVerified(self->coordinator().state().modelVerification, selection)) {
            self->coordinator().recordModelVerification(std::nullopt);
        }
    }
    // Every outcome passes through these resets, after the result is stored. The task handle goes
    // last: runQuickTest refuses to start while it is set, so a new test cannot have its model and
    // phase wiped by the old one.
    self->quickTestModel.set(std::nullopt);
    self->quickTestPhase.set(std::nullopt);
    self->quickTestTask.set(std::nullopt);
}

// Only requests the stop. The handle stays set until quickTest has finished, so a new test cannot
// begin straight after cancelling.
void SetupAssistantModel::cancelQuickTest() {
    if (const auto& task = quickTestTask()) task->cancel();
}

// Applies the model roles first, then records the verification, then moves on to the next step.
// Does nothing while the assistant is busy or without a passed test.
void SetupAssistantModel::acceptVerifiedModel(bool useAsDefault) {
    if (isBusy() || !setupModelQuickTestPassed()) return;
    const auto model = setupModel();
    if (!model || !model->revision) return;
    LocalModelLibrary* models = library();
    if (useAsDefault && models != nullptr) {
        models->selectPreferredSessionModel(*model);
        const KORVELSetupPersistentState& state = coordinator().state();
        // The protected starter becomes the Fallback only while setup is incomplete, restored
        // roles are not being preserved and no explicit Fallback is installed. It is skipped when
        // it is the model just made the default, as both roles would then name one model.
        if (!state.isCompleted && state.preservesRestoredModelRoles != true && !models->explicitFallbackInstalledModel()) {
            // An explicit Fallback the user chose is never replaced here; the answer is not needed.
            if (const auto starter = protectedFallbackStarter(); starter && starter->id != model->id) (void)models->selectFallbackModel(*starter);
        }
    }
    // Recorded whether or not the model became the default, and tied to its revision, so a later
    // failed test of the same revision can withdraw it.
    coordinator().recordModelVerification(Verification::verified({model->id, *model->revision}));
    show(KORVELSetupStep::appearance);
}

void SetupAssistantModel::chooseAnotherModel() { show(KORVELSetupStep::models); }

void SetupAssistantModel::adjustLocalMemory() {
    // Raised before the step changes, so code that reacts to the memory step being shown already
    // finds the flag set.
    returnToVerificationAfterMemorySave.set(true);
    show(KORVELSetupStep::memory);
}

// Adds one of three sets of buttons: deferral while there is no pass or the assistant is busy, two
// buttons when accepting could change the default, otherwise a single Continue.
void SetupAssistantModel::appendVerifyControls(std::vector<NavigationControl>& primary, bool busy) const {
    if (!setupModelQuickTestPassed() || busy) {
        primary.push_back({"Continue and Test Later", "setup-defer-verification", !busy, true, Action::deferVerification});
        return;
    }
    if (offersVerifiedDefaultChange()) {
        primary.push_back({"Continue", "", true, false, Action::acceptVerification});
        primary.push_back({"Use as Default and Continue", "setup-use-verified-default", true, true, Action::acceptVerificationAsDefault});
        return;
    }
    const KORVELSetupPersistentState& state = coordinator().state();
    // Even when the default needs no change, the as-default action matters during a first setup,
    // because acceptVerifiedModel fills in the Fallback only on that path. The condition mirrors
    // the one there and must change with it.
    const bool asDefault = !state.isCompleted && state.preservesRestoredModelRoles != true;
    primary.push_back({"Continue", "setup-accept-verification", true, true, asDefault ? Action::acceptVerificationAsDefault : Action::acceptVerification});
}

// ---- Presentation ----

std::string SetupAssistantModel::quickTestMessage(const KORVELSetupModelQuickTestResult& result) {
    // A load record takes precedence over a request record, and the plain message is used only
    // when neither is present.
    if (result.memoryAdmission) return reasonText(result.memoryAdmission->reasonCode);
    if (!result.requestMemoryAdmission) return result.message;
    const auto& host = result.requestMemoryAdmission->hostAdmission;
    // Without a refusal by the host check, the limit that was hit is KORVEL's own budget.
    if (!host || !host->rejectionReason) return "The model loaded, but its test request exceeded KORVEL’s remaining Local memory budget.";
    return reasonText(*host->rejectionReason);
}

// Lists the figures behind a refused load. The remaining and configured budgets are always listed;
// reservations of zero are left out. A configured budget of 8 GiB with an effective one of 6 gives
// both rows, while equal values give one.
std::vector<SetupAssistantModel::LabelledValue> SetupAssistantModel::loadMemoryDetails(const LocalMemoryAdmissionRecord& record,
                                                                                       std::string_view locale) {
    std::vector<LabelledValue> rows;
    const auto add = [&](const char* label, std::uint64_t bytes) { rows.push_back({label, memoryAmount(bytes, locale)}); };
    if (record.requiredBytes) add("Model load reservation", *record.requiredBytes);
    add("Remaining KORVEL budget", record.availableBytes);
    add("Configured KORVEL budget", record.configuredMaxBytes);
    if (record.effectiveBudgetBytes != record.configuredMaxBytes) add("Effective KORVEL budget", record.effectiveBudgetBytes);
    if (record.committedBytes != 0) add("Loaded model reservations", record.committedBytes);
    if (record.fallbackReservationBytes != 0) add("Fallback reservation", record.fallbackReservationBytes);
    if (record.pendingReservationBytes != 0) add("Pending reservations", record.pendingReservationBytes);
    appendHostAllocation(rows, record.hostAdmission, locale);
    return rows;
}

// Lists the figures behind a refused test request. The remaining budget is the value before the
// request, and loaded reservations appear even when zero, unlike in loadMemoryDetails.
std::vector<SetupAssistantModel::LabelledValue> SetupAssistantModel::requestMemoryDetails(const SessionWorkerRequestAdmission& admission,
                                                                                          std::string_view locale) {
    std::vector<LabelledValue> rows;
    const auto add = [&](const char* label, std::uint64_t bytes) { rows.push_back({label, memoryAmount(bytes, locale)}); };
    add("Quick Test request reservation", admission.requestBytes);
    if (admission.transientAllowanceBytes != 0) add("Additional request headroom", admission.transientAllowanceBytes);
    add("Remaining KORVEL budget", admission.availableBytesBeforeRequest);
    add("Effective KORVEL budget", admission.effectiveBudgetBytes);
    add("Loaded model reservations", admission.committedModelBytes);
    appendHostAllocation(rows, admission.hostAdmission, locale);
    return rows;
}

std::string SetupAssistantModel::memoryAmount(std::uint64_t bytes, std::string_view locale) {
    // Dividing as double by 2^30 keeps the fraction: 1610612736 bytes become 1.5 before the locale
    // formatting.
    return LocalModelsFormatting::decimal(static_cast<double>(bytes) / 1073741824.0, 2, locale) + " GiB";
}

// Builds the card from the current state without changing it. Without a setup model the card has
// the two roles but no test row.
SetupAssistantModel::ModelRolesCard SetupAssistantModel::modelRolesCard(std::string_view locale) const {
    ModelRolesCard card;
    const LocalModelLibrary* models = library();
    const auto preferred = models != nullptr ? models->preferredInstalledSessionModel() : std::nullopt;
    card.defaultModel = preferred ? preferred->displayName : "Not selected";
    const auto fallback = configuredFallback();
    card.fallbackModel = fallback ? fallback->displayName : "No separate fallback";
    const auto& verification = coordinator().state().modelVerification;
    // Only an explicit deferral counts as pending; having no verification at all does not.
    card.verificationPending = verification && verification->kind == Verification::Kind::deferred;
    card.showsCancel = quickTestTask().has_value();

    const auto model = setupModel();
    const auto selection = setupModelSelection();
    const auto& results = quickTestResults();
    // The end iterator stands for no result, so a missing selection and an untested one are
    // handled alike.
    const auto stored = selection ? results.find(*selection) : results.end();
    const bool hasResult = stored != results.end();
    // The title stays empty while a test runs, so running and cancelling are not offered together.
    // Any stored result, even a pass, turns the title into a retry.
    if (selection && !card.showsCancel) card.runButtonTitle = hasResult ? "Retry Quick Test" : "Run Quick Test";
    if (!model || !selection) return card;

    QuickTestRow row;
    row.identifier = "setup-model-test-" + model->id;
    row.displayName = model->displayName;
    const bool passed = setupModelQuickTestPassed();
    row.underTest = quickTestModel() == selection;
    // The pass is tested before the stored result because it can hold without one; the status
    // below then reads Verified.
    if (passed) {
        row.icon = {"", "checkmark.circle.fill", Tone::success};
    } else if (!hasResult) {
        row.icon = {"", "circle", Tone::secondary};
    } else {
        row.icon = {"", "exclamationmark.triangle.fill", Tone::warning};
    }
    // During a rerun the live phase takes the place of the message from the previous result.
    if (row.underTest && quickTestPhase()) {
        row.status = {std::string(rawValue(*quickTestPhase())), "", Tone::secondary};
    } else if (hasResult) {
        row.status = {quickTestMessage(stored->second), "", stored->second.passed ? Tone::secondary : Tone::warning};
    } else {
        row.status = {passed ? "Verified" : "Ready to test", "", Tone::secondary};
    }
    if (!row.underTest && hasResult && !stored->second.passed) {
        const KORVELSetupModelQuickTestResult& result = stored->second;
        // The same precedence as in quickTestMessage, so the figures explain the refusal that the
        // status text names.
        if (result.memoryAdmission) {
            row.details = loadMemoryDetails(*result.memoryAdmission, locale);
        } else if (result.requestMemoryAdmission) {
            row.details = requestMemoryDetails(*result.requestMemoryAdmission, locale);
        }
        // A failure without either admission record shows no cleanup note, even if cleanup was not
        // confirmed.
        row.showsCleanupNote = !result.cleanupConfirmed && (result.memoryAdmission || result.requestMemoryAdmission);
    }
    card.row = std::move(row);
    return card;
}

}  // namespace korvel
