/*
 * Builds the titles, badges, rows and button states for installed models from the workspace's
 * library, and passes the user's choices back to the library or the workspace. Summaries and
 * pop-ups are snapshots, so the constructor subscribes to the sources behind them and funnels
 * their changes through tell() into `changed`, whose owner is expected to build them again.
 * Removal takes two steps: requestRemoval() parks the model in the view state, then
 * confirmRemoval() hands it to the removal call and clears it, or dismissRemoval() just clears it.
 */
#include "Application/Settings/InstalledModelsPresentation.h"

#include <limits>

#include "Application/LocalModelsPresentation/LocalModelsCapacity.h"
#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"
#include "Application/LocalModelsPresentation/ModelCapabilityPresentation.h"
#include "Application/Settings/SettingsViewState.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Catalogue/CuratedModelMemoryRecommendationPolicy.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel {

namespace {

constexpr std::string_view notEstablished = "Not independently established";
constexpr std::string_view protectedDefaultText = "Choose another Default model before disabling or removing this model.";
constexpr std::string_view protectedFallbackText = "Choose another Fallback model before disabling or removing this model.";

// Returns a copy, so the result stays valid whatever later happens to the list; an unknown id
// gives none.
std::optional<CuratedModel> listedModel(const std::vector<CuratedModel>& listed, const std::string& id) {
    for (const CuratedModel& model : listed) {
        if (model.id == id) return model;
    }
    return std::nullopt;
}

std::string tokens(std::int64_t count, std::string_view locale) { return LocalModelsFormatting::groupedInteger(count, locale) + " tokens"; }

std::string gib(std::uint64_t bytes, std::string_view locale) { return LocalModelsCapacity::binaryGiB(bytes, locale); }

// Any protection other than sessionDefault gets the Fallback wording, so a new enumerator would
// need a case here.
std::string protectionText(ModelManagementProtection protection) {
    return std::string(protection == ModelManagementProtection::sessionDefault ? protectedDefaultText : protectedFallbackText);
}

}  // namespace

InstalledModelsPresentation::InstalledModelsPresentation(WorkspaceModel& workspace, SettingsViewState& state,
                                                         KORVELSetupAssistantCoordinator* setupAssistant,
                                                         std::function<void()> openLocalModelVerification, Calls calls)
    : workspace_(workspace),
      state_(state),
      setupAssistant_(setupAssistant),
      openVerification_(std::move(openLocalModelVerification)),
      calls_(std::move(calls)) {
    // Filling empty members here lets toggleAvailability() and confirmRemoval() call them without
    // a check. The defaults capture `this`, so the object must stay at its address.
    if (!calls_.setModelEnabled) {
        calls_.setModelEnabled = [this](bool enabled, const CuratedModel& model) { workspace_.setManagedLocalModelEnabled(enabled, model); };
    }
    if (!calls_.removeModel) calls_.removeModel = [this](const CuratedModel& model) { workspace_.removeManagedLocalModel(model); };
    const auto redraw = [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) tell();
    };
    // Of the workspace only the maintenance gate shows here; it reads many properties, so every
    // change is checked against the gate's last answer.
    workspaceChanges_ = workspace_.registrar().observe("", [this, allowed = std::optional<bool>()](std::string_view, ObservationPhase phase) mutable {
        if (phase != ObservationPhase::didChange) return;
        const bool now = workspace_.canPerformBackupMaintenance();
        // `allowed` starts empty and an empty optional never equals a bool, so the first change
        // always tells. After that, changes are passed on only when the gate flips between true
        // and false.
        if (allowed == now) return;
        allowed = now;
        tell();
    });
    LocalModelLibrary& models = library();
    // The library reports changes through its registrar if it has one, otherwise through its
    // notifier. Just one of the two subscriptions is filled, so a change is not told twice.
    if (ObservationRegistrar* registrar = models.registrar()) {
        libraryChanges_ = registrar->observe("", redraw);
    } else {
        libraryNotices_ = models.changes().observe([this] { tell(); });
    }
    // The subscription is made only when this constructor runs on the coordinator's executor.
    // Otherwise isVerificationPending() still reads the state when asked, but a set-up change does
    // not trigger `changed`.
    if (setupAssistant_ != nullptr && setupAssistant_->registrar().executor().isCurrent()) {
        setupChanges_ = setupAssistant_->registrar().observe("state", redraw);
    }
    stateChanges_ = state_.registrar.observe("pendingModelRemoval", redraw);
}

InstalledModelsPresentation::~InstalledModelsPresentation() = default;

LocalModelLibrary& InstalledModelsPresentation::library() const { return workspace_.localModels(); }

void InstalledModelsPresentation::tell() const {
    if (changed) changed();
}

bool InstalledModelsPresentation::isVerificationPending() const {
    if (setupAssistant_ == nullptr) return false;
    // The verification is optional: having none counts as not pending, as does any kind other than
    // deferred.
    const auto& verification = setupAssistant_->state().modelVerification;
    return verification && verification->kind == KORVELSetupModelVerification::Kind::deferred;
}

void InstalledModelsPresentation::openLocalModelVerification() const {
    if (openVerification_) openVerification_();
}

bool InstalledModelsPresentation::isEmpty() const { return library().installedModels().empty(); }

std::string InstalledModelsPresentation::automaticFallbackTitle() const {
    const std::optional<CuratedModel> smallest = library().smallestEnabledInstalledModel();
    return "Automatic \u2014 " + (smallest ? smallest->displayName : std::string("unavailable"));
}

// The empty id stands for "No default" throughout: it is the first option's id, the selection when
// no preference is stored, and the value that makes chooseDefault() clear the preference.
InstalledModelsPresentation::PopUp InstalledModelsPresentation::defaultPopUp() {
    std::vector<CuratedModel> listed = library().enabledInstalledModels();
    PopUp popUp;
    popUp.options.push_back({"", "No default"});
    for (const CuratedModel& model : listed) popUp.options.push_back({model.id, model.displayName});
    popUp.selectedID = library().preferredSessionModelID().value_or("");
    popUp.placeholder = "No default";
    popUp.accessibilityLabel = "Default model";
    popUp.accessibilityIdentifier = "default-model-picker";
    // The list is moved into the handler last, after the loop has read it. The handler also
    // captures `this`, so a PopUp must not be used after this object is gone.
    popUp.onSelect = [this, listed = std::move(listed)](const std::string& id) { return chooseDefault(listed, id); };
    return popUp;
}

InstalledModelsPresentation::PopUp InstalledModelsPresentation::fallbackPopUp() {
    // Computed once so that the first option and the placeholder show the same name, even though
    // the library is read again below.
    const std::string automatic = automaticFallbackTitle();
    PopUp popUp;
    popUp.options.push_back({"", automatic});
    for (const CuratedModel& model : library().selectableFallbackModels()) popUp.options.push_back({model.id, model.displayName});
    popUp.selectedID = library().protectedFallbackModelID().value_or("");
    popUp.placeholder = automatic;
    popUp.accessibilityLabel = "Fallback model";
    popUp.accessibilityIdentifier = "fallback-model-picker";
    // The options come from selectableFallbackModels(), but the handler looks ids up among all
    // enabled installed models. Finding an id there is therefore not enough; chooseFallback()
    // still needs the library to accept the model.
    popUp.onSelect = [this, listed = library().enabledInstalledModels()](const std::string& id) { return chooseFallback(listed, id); };
    return popUp;
}

bool InstalledModelsPresentation::chooseDefault(const std::vector<CuratedModel>& listed, const std::string& id) {
    if (id.empty()) {
        library().clearPreferredSessionModel();
        return true;
    }
    const std::optional<CuratedModel> model = listedModel(listed, id);
    // An id outside the snapshot leaves the stored default as it was, and false tells the caller
    // that the choice was not taken.
    if (!model) return false;
    library().selectPreferredSessionModel(*model);
    return true;
}

bool InstalledModelsPresentation::chooseFallback(const std::vector<CuratedModel>& listed, const std::string& id) {
    if (id.empty()) {
        library().useAutomaticFallbackModel();
        return true;
    }
    const std::optional<CuratedModel> model = listedModel(listed, id);
    if (!model) return false;
    // The library can refuse a model that was on the list when the pop-up was built. Only this
    // refusal sets the workspace's error message; an id missing from the list returns false
    // without one.
    if (library().selectFallbackModel(*model)) return true;
    workspace_.errorMessage.set(std::string(fallbackRefusedMessage));
    return false;
}

std::string InstalledModelsPresentation::profileName(CuratedModel::Role role) {
    switch (role) {
        case CuratedModel::Role::protectedFallback: return "Lightweight fallback";
        case CuratedModel::Role::general: return "General purpose";
        case CuratedModel::Role::alternativeGeneral: return "Alternative general purpose";
        case CuratedModel::Role::advanced: return "Advanced";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "General purpose";
}

std::int64_t InstalledModelsPresentation::installedFileBytes(const CuratedModel& model) {
    std::int64_t total = 0;
    for (const CuratedModelFile& file : model.files) {
        // Skipping sizes of zero or less keeps a bad manifest entry from lowering the total: sizes
        // 5, -1 and 7 give 12. The saturating add stops at the type's maximum instead of
        // overflowing, which would be undefined for a signed integer.
        if (file.sizeBytes > 0) total = saturatingAdd(total, file.sizeBytes);
    }
    return total;
}

bool InstalledModelsPresentation::actionsAllowed() const {
    // A running library operation blocks the actions for all models, not just for the one it
    // concerns.
    return workspace_.canPerformBackupMaintenance() && !library().operationModelID().has_value();
}

std::vector<InstalledModelsPresentation::Summary> InstalledModelsPresentation::summaries(std::string_view locale) const {
    std::vector<Summary> result;
    for (const CuratedModel& model : library().installedModels()) result.push_back(summary(model, locale));
    return result;
}

InstalledModelsPresentation::Summary InstalledModelsPresentation::summary(const CuratedModel& model, std::string_view locale) const {
    const LocalModelLibrary& models = library();
    Summary s;
    s.model = model;
    s.identifier = "installed-model-summary-" + model.id;
    s.isDisabled = models.disabledModelIDs().contains(model.id);
    s.protection = models.managementProtection(model);

    // With no preferred model the comparison is false, so the model gets the "Set as Default"
    // button. That button is shown but switched off while the model is disabled.
    if (models.preferredSessionModelID() == model.id) {
        s.defaultBadge = Badge{"Default", "checkmark.circle.fill", Badge::Tone::green, "default-model-badge-" + model.id};
    } else {
        s.setAsDefault = Action{"Set as Default", !s.isDisabled, "Use " + model.displayName + " for new Sessions", "set-default-model-" + model.id};
    }
    // An explicit fallback suppresses the automatic badge entirely. If B is chosen and A is the
    // smallest enabled model, B gets "Fallback" and A gets nothing; with no choice stored, A gets
    // "Automatic Fallback".
    const std::optional<std::string> explicitFallback = models.protectedFallbackModelID();
    if (explicitFallback) {
        if (*explicitFallback == model.id) s.fallbackBadge = Badge{"Fallback", "lifepreserver.fill", Badge::Tone::blue, "fallback-model-badge-" + model.id};
    } else if (const auto smallest = models.smallestEnabledInstalledModel(); smallest && smallest->id == model.id) {
        s.fallbackBadge = Badge{"Automatic Fallback", "lifepreserver", Badge::Tone::blue, "automatic-fallback-model-badge-" + model.id};
    }

    s.rows.push_back({"Profile", profileName(model.role)});
    s.rows.push_back({"Supported input", ModelCapabilityPresentation::supportedInputDescription(model.supportedInputModalities())});
    s.rows.push_back({"Context window", model.contextWindowTokens ? tokens(*model.contextWindowTokens, locale) : std::string(notEstablished)});
    std::string output(notEstablished);
    if (model.maximumOutputTokens) {
        output = tokens(*model.maximumOutputTokens, locale);
        // A missing flag counts as not estimated, so the suffix appears only when the catalogue
        // says so explicitly.
        if (model.maximumOutputTokensIsEstimated.value_or(false)) output += " (estimated)";
    }
    s.rows.push_back({"Maximum output", output});
    s.rows.push_back({"Installed model files", LocalModelsFormatting::binaryGiB(installedFileBytes(model), locale) + " exact manifest"});
    // The number of rows varies: five without a runtime profile, seven with one, and nine when a
    // memory recommendation can also be derived from it. Code reading the rows should go by label,
    // not by a fixed position past the fifth.
    if (const auto& profile = model.runtimeProfile) {
        // Only the provisional state is marked as such; any other resolved state reads
        // "(Measured)".
        const bool provisional = profile->resolvedMeasurementState() == CuratedModelRuntimeProfile::MeasurementState::provisional;
        s.rows.push_back({"Admission envelope", gib(profile->requiredBytes, locale) + (provisional ? " (Provisional)" : " (Measured)")});
        s.rows.push_back({"Observed loaded idle",
                          profile->observedLoadedIdleBytes ? gib(*profile->observedLoadedIdleBytes, locale) + " current-host evidence" : "Not measured"});
        if (const auto derived = CuratedModelMemoryRecommendationPolicy::derive(*profile)) {
            s.rows.push_back({"Envelope-derived baseline", std::to_string(derived->systemMemoryGiB) + " GiB system \u00b7 " +
                                                               std::to_string(derived->localBudgetGiB) + " GiB Local budget"});
            s.rows.push_back({"Additional transient allowance", gib(derived->transientAllowanceBytes, locale)});
        }
    }

    const bool allowed = actionsAllowed();
    const std::string prefix = s.isDisabled ? "enable" : "disable";
    s.availability.label = s.isDisabled ? "Enable" : "Disable";
    // Protection blocks disabling but never enabling, so a model that is both disabled and
    // protected can still be switched back on. The remove button below has no such exception:
    // protection blocks it in either state.
    s.availability.isEnabled = (s.isDisabled || !s.protection) && allowed;
    s.availability.identifier = prefix + "-installed-model-" + model.id;
    s.remove.label = "Remove\u2026";
    s.remove.isEnabled = !s.protection && allowed;
    s.remove.identifier = "remove-installed-model-" + model.id;
    if (s.protection) {
        s.remove.help = protectionText(*s.protection);
        s.protectionNote = s.remove.help;
    } else {
        s.remove.help = "Delete only KORVEL-managed files for " + model.displayName + ".";
    }
    // Tests the disabled state before protection, in step with the button's condition above. A
    // disabled, protected model thus explains what "Enable" does rather than why disabling is
    // refused.
    if (s.isDisabled) {
        s.availability.help = "Make " + model.displayName + " available in Sessions without downloading it again.";
    } else if (s.protection) {
        s.availability.help = protectionText(*s.protection);
    } else {
        s.availability.help = "Keep the files installed but remove this model from Session and fallback choices.";
    }
    return s;
}

void InstalledModelsPresentation::setAsDefault(const CuratedModel& model) { library().selectPreferredSessionModel(model); }

void InstalledModelsPresentation::toggleAvailability(const CuratedModel& model) {
    // Whether the model is disabled now is exactly the new enabled value: a disabled model passes
    // true, an enabled one false. The state is read at the time of the call, not taken from an
    // earlier summary.
    calls_.setModelEnabled(library().disabledModelIDs().contains(model.id), model);
}

void InstalledModelsPresentation::requestRemoval(const CuratedModel& model) { state_.pendingModelRemoval.set(model); }

// The reference points into the view state, so its content changes when the pending removal is set
// or cleared.
const std::optional<CuratedModel>& InstalledModelsPresentation::pendingRemoval() const { return state_.pendingModelRemoval(); }

std::vector<std::string> InstalledModelsPresentation::removalButtons() const {
    const std::string name = pendingRemoval() ? pendingRemoval()->displayName : std::string();
    // The order matters: "Cancel" must stay at index 1, the value of removalCancelButton.
    return {"Remove " + name, "Cancel"};
}

std::string InstalledModelsPresentation::removalMessage(const CuratedModel& model, std::string_view locale) const {
    return "KORVEL will delete only its managed " + LocalModelsFormatting::binaryGiB(installedFileBytes(model), locale) +
           " exact installation. Sessions and model licence acknowledgements are preserved.";
}

void InstalledModelsPresentation::confirmRemoval() {
    // Takes a copy because pendingRemoval() refers to the view state, which the removal call or
    // the reset below may change. With nothing pending, no removal is made and the reset is
    // harmless.
    const std::optional<CuratedModel> model = pendingRemoval();
    if (model) calls_.removeModel(*model);
    state_.pendingModelRemoval.set(std::nullopt);
}

void InstalledModelsPresentation::dismissRemoval() { state_.pendingModelRemoval.set(std::nullopt); }

}  // namespace korvel
