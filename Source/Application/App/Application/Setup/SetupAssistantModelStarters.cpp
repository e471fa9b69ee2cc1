// The models step of the setup assistant: the setup model, the starter models and their
// installation through the Local model library.

#include <algorithm>

#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"
#include "Application/Setup/KORVELSetupStarterPolicy.h"
#include "Application/Setup/SetupAssistantModel.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Catalogue/TermsLinkURL.h"
#include "LocalModels/LocalModelLibrary.h"
#include "LocalModels/ManagedModelInstaller.h"

namespace korvel {

namespace Starters = KORVELSetupStarterPolicy;

namespace {

// A starter is offered only where the catalogue lets it be installed: a blocked record has no
// verified manifest, so its card would lead to terms and a download that can only fail.
std::optional<CuratedModel> catalogueModel(const LocalModelLibrary* library, std::string_view id) {
    if (library == nullptr) return std::nullopt;
    const auto& catalogue = library->catalogue();
    // A missing catalogue looks the same to callers as an unknown identifier: no model.
    if (!catalogue) return std::nullopt;
    for (const CuratedModel& model : catalogue->models) {
        // The first record with the identifier settles the search, so one that is not installable
        // ends it with no result. The model is returned as a copy.
        if (model.id == id) return model.isInstallableInBundledCatalogue() ? std::optional(model) : std::nullopt;
    }
    return std::nullopt;
}

// Waiting, scheduled and paused downloads count as under way, so a paused starter still blocks a
// first install of the other one. A failed download does not.
bool isUnderWay(const LocalModelState& state) {
    switch (state.kind()) {
        case LocalModelState::Case::downloading:
        case LocalModelState::Case::waitingForNetwork:
        case LocalModelState::Case::retryScheduled:
        case LocalModelState::Case::paused:
            return true;
        case LocalModelState::Case::failed:
        case LocalModelState::Case::notInstalled:
        case LocalModelState::Case::installed:
            return false;
    }
    return false;
}

// Fractions outside the range are pulled back first, so 1.02 is shown as 1.0 would be.
std::string percentText(double fraction, std::string_view locale) { return LocalModelsFormatting::percent(std::clamp(fraction, 0.0, 1.0), locale); }

std::string gibText(std::int64_t giB) { return std::to_string(giB) + " GiB"; }

}  // namespace

// Returns a borrowed pointer into the workspace, or null without one. Callers must check it before
// use.
LocalModelLibrary* SetupAssistantModel::library() const { return inputs_.workspace != nullptr ? &inputs_.workspace->localModels() : nullptr; }

std::optional<CuratedModel> SetupAssistantModel::recommendedStarter() const { return catalogueModel(library(), Starters::recommendedStarterID); }

std::optional<CuratedModel> SetupAssistantModel::protectedFallbackStarter() const {
    return catalogueModel(library(), Starters::protectedFallbackStarterID);
}

// Keeps a fixed order, the recommended starter before the fallback one, and leaves out whichever
// the catalogue does not offer. The list can therefore be empty.
std::vector<CuratedModel> SetupAssistantModel::starterModels() const {
    std::vector<CuratedModel> starters;
    // The loop variable is a copy on purpose: elements of an initializer list are const, so moving
    // is possible only from the copy.
    for (auto starter : {recommendedStarter(), protectedFallbackStarter()}) {
        if (starter) starters.push_back(std::move(*starter));
    }
    return starters;
}

// Narrows the enabled installed models to those with both a revision and a runtime profile.
// installedModelsCard relies on this when it reads the revision without checking.
std::vector<CuratedModel> SetupAssistantModel::eligibleInstalledModels() const {
    const LocalModelLibrary* models = library();
    if (models == nullptr) return {};
    std::vector<CuratedModel> eligible = models->enabledInstalledModels();
    std::erase_if(eligible, [](const CuratedModel& model) { return !model.revision || !model.runtimeProfile; });
    return eligible;
}

// Picks the model that setup works with. An explicit choice wins while it is still eligible at the
// same revision; otherwise the starter policy decides, taking the preferred model into account.
std::optional<CuratedModel> SetupAssistantModel::setupModel() const {
    const std::vector<CuratedModel> eligible = eligibleInstalledModels();
    if (const auto& selection = selectedSetupModel()) {
        for (const CuratedModel& model : eligible) {
            // A choice made at revision r1 no longer matches once the installed model is at r2,
            // and the search then falls through to the policy.
            if (model.id == selection->modelID && model.revision == selection->revision) return model;
        }
    }
    // The identifier is copied into a string because the preferred model ends with the block
    // below, while the identifier is still needed after it.
    std::optional<std::string> preferredID;
    if (const LocalModelLibrary* models = library()) {
        if (const auto preferred = models->preferredInstalledSessionModel()) preferredID = preferred->id;
    }
    return Starters::reusableInstalledModel(eligible, preferredID);
}

// The Fallback is resolved relative to the default model, so without an installed default there is
// none to report.
std::optional<CuratedModel> SetupAssistantModel::configuredFallback() const {
    const LocalModelLibrary* models = library();
    if (models == nullptr) return std::nullopt;
    const auto preferred = models->preferredInstalledSessionModel();
    if (!preferred) return std::nullopt;
    return models->resolvedFallbackInstalledModel(preferred->id, {});
}

// A model that the library has no state for, or a missing library, reads as not installed, so
// callers need no separate case.
LocalModelState SetupAssistantModel::starterState(const std::string& modelID) const {
    const LocalModelLibrary* models = library();
    if (models == nullptr) return LocalModelState::notInstalled();
    const auto& states = models->states();
    const auto found = states.find(modelID);
    return found != states.end() ? found->second : LocalModelState::notInstalled();
}

// Looks only at the starters the catalogue offers, in their fixed order; if both were under way,
// the recommended one would be returned.
std::optional<std::string> SetupAssistantModel::activeStarterInstallationModelID() const {
    for (const CuratedModel& starter : starterModels()) {
        if (isUnderWay(starterState(starter.id))) return starter.id;
    }
    return std::nullopt;
}

// Only installed starters lose their card. One that is downloading, paused or failed keeps it,
// because the user may still need its controls.
std::vector<CuratedModel> SetupAssistantModel::starterModelsWithCards() const {
    std::vector<CuratedModel> starters = starterModels();
    std::erase_if(starters, [this](const CuratedModel& starter) { return starterState(starter.id).kind() == LocalModelState::Case::installed; });
    return starters;
}

// Accepting the terms and authorizing the download are separate consents, held per model; both are
// required.
bool SetupAssistantModel::starterConsentGiven(const std::string& modelID) const {
    return acceptedStarterTerms().contains(modelID) && authorizedStarterDownloads().contains(modelID);
}

// Besides consent, no other starter may be under way. If the fallback starter is paused, the
// recommended one cannot be installed, but a starter does not block itself.
bool SetupAssistantModel::starterInstallIsEnabled(const std::string& modelID) const {
    if (!starterConsentGiven(modelID)) return false;
    const auto active = activeStarterInstallationModelID();
    return !active || *active == modelID;
}

// Describes the current stage for the progress display. The generic text covers a missing library,
// a model without a recorded stage and a stage value outside the cases.
std::string SetupAssistantModel::starterInstallStage(const std::string& modelID) const {
    const LocalModelLibrary* models = library();
    if (models == nullptr) return "Installing model";
    const auto& stages = models->installStageByModelID();
    const auto found = stages.find(modelID);
    if (found == stages.end()) return "Installing model";
    switch (found->second.kind()) {
        case LocalModelInstallStage::Case::downloading:
            return "Downloading " + found->second.path();
        case LocalModelInstallStage::Case::verifying:
            return "Verifying " + found->second.path();
        case LocalModelInstallStage::Case::preparing:
            return "Preparing download";
        case LocalModelInstallStage::Case::registering:
            return "Registering verified model";
    }
    return "Installing model";
}

void SetupAssistantModel::setStarterTermsAccepted(const std::string& modelID, bool accepted) {
    // insert and erase return different types; casting both to void gives the two branches of the
    // conditional a common type. Setting the same answer twice changes nothing.
    acceptedStarterTerms.modify([&](auto& ids) { accepted ? (void)ids.insert(modelID) : (void)ids.erase(modelID); });
}

void SetupAssistantModel::setStarterDownloadAuthorized(const std::string& modelID, bool authorized) {
    authorizedStarterDownloads.modify([&](auto& ids) { authorized ? (void)ids.insert(modelID) : (void)ids.erase(modelID); });
}

// The choice is stored without checking that the model is installed. setupModel makes that check
// on each read and ignores a choice that no longer matches.
void SetupAssistantModel::chooseSetupModel(KORVELSetupModelSelection selection) { selectedSetupModel.set(std::move(selection)); }

void SetupAssistantModel::retryStarterInstallation(const CuratedModel& starter) {
    // Consent is checked again here and not left to the button state, because the user may have
    // withdrawn it since the earlier attempt.
    if (!acceptedStarterTerms().contains(starter.id)) return;
    if (!authorizedStarterDownloads().contains(starter.id)) return;
    // Both true arguments are reached only after the two consent checks above have passed, so
    // those checks must stay ahead of this call.
    if (LocalModelLibrary* models = library()) models->install(starter, true, true);
}

void SetupAssistantModel::pauseStarterInstallation() {
    // Pausing, like cancelling below, names no model: it acts on the library's installation as a
    // whole and not on one starter card.
    if (LocalModelLibrary* models = library()) models->pauseInstallation();
}

void SetupAssistantModel::cancelStarterInstallation() {
    if (LocalModelLibrary* models = library()) models->cancelInstallation();
}

// Has two forms: with a setup model it lists the eligible models to choose from, without one it
// only reports whether there are starters to offer instead.
SetupAssistantModel::InstalledModelsCard SetupAssistantModel::installedModelsCard() const {
    InstalledModelsCard card;
    const auto model = setupModel();
    card.hasSetupModel = model.has_value();
    if (!model) {
        card.startersUnavailable = starterModels().empty();
        return card;
    }
    const auto shown = setupModelSelection();
    for (const CuratedModel& eligible : eligibleInstalledModels()) {
        KORVELSetupModelSelection selection{eligible.id, *eligible.revision};
        // Must come before the entry is added, because the current size is the index the new entry
        // will get: with two entries present, the third is at index 2. The selection is also moved
        // away by the next statement.
        if (selection == shown) card.shownEntry = card.entries.size();
        card.entries.emplace_back(eligible.displayName, std::move(selection));
    }
    // Belongs to the setup model alone, not to the other entries in the list.
    if (model->memoryRecommendation) card.recommendedMemory = gibText(model->memoryRecommendation->recommendedLocalBudgetGiB);
    return card;
}

SetupAssistantModel::StarterCard SetupAssistantModel::starterCard(const CuratedModel& starter, std::string_view locale) const {
    StarterCard card;
    card.modelID = starter.id;
    // Any identifier other than the recommended one gets the fallback wording throughout this
    // card, so adding a third starter would need a change here.
    const bool recommended = starter.id == Starters::recommendedStarterID;
    card.role = recommended ? SymbolText{"Recommended Default", "star.fill", Tone::secondary}
                            : SymbolText{"Protected Lightweight Fallback", "leaf.fill", Tone::secondary};
    card.displayName = starter.displayName;
    card.roleDescription = recommended ? "Recommended as the capable Default on supported computers with 8 GiB or more."
                                       : "The smaller model reserved as KORVEL's protected Fallback. It may also be used as the Default on "
                                         "minimum-memory computers.";
    card.rows = {{"Publisher", starter.publisher},
                 {"Licence", starter.licence},
                 {"Download", formattedFileSize(static_cast<std::uint64_t>(std::max<std::int64_t>(LocalModelLibrary::declaredInstalledBytes(starter), 0)))}};
    if (starter.memoryRecommendation) card.rows.push_back({"Recommended Local memory", gibText(starter.memoryRecommendation->recommendedLocalBudgetGiB)});

    const std::string page = std::string(ManagedModelInstaller::hubBaseURL) + starter.repository;
    // The model page has to pass the same HTTPS check as the terms links. A link that does not
    // pass is left out without a message.
    if (isHTTPSTermsLinkURL(page)) card.links.push_back({"View on Hugging Face", page});
    if (starter.termsLinks) {
        for (const CuratedModelTermsLink& link : *starter.termsLinks) {
            if (isHTTPSTermsLinkURL(link.url)) card.links.push_back({link.label, link.url});
        }
    }

    // The state is read once, so the status, controls and message of one card describe the same
    // moment even if the download moves on.
    const LocalModelState state = starterState(starter.id);
    card.showsConsents = state.kind() != LocalModelState::Case::installed;
    card.termsAccepted = acceptedStarterTerms().contains(starter.id);
    card.downloadAuthorized = authorizedStarterDownloads().contains(starter.id);
    // Computed ahead of the switch because three of the cases show it. A state without a fraction
    // counts as 0.
    const std::string percent = percentText(state.fraction().value_or(0), locale);
    switch (state.kind()) {
        case LocalModelState::Case::downloading:
            card.status = {percent, "", Tone::secondary};
            card.controls = StarterControls::progress;
            // Clamped in the same way as in percentText, so the bar and the percentage beside it
            // agree.
            card.progress = std::clamp(state.fraction().value_or(0), 0.0, 1.0);
            card.progressLabel = starterInstallStage(starter.id);
            card.progressValue = percent;
            break;
        case LocalModelState::Case::waitingForNetwork:
            card.status = {"Waiting", "wifi.exclamationmark", Tone::warning};
            card.controls = StarterControls::waitingForNetwork;
            card.message = {"Waiting for network at " + percent + "; KORVEL will resume when available.", "wifi.exclamationmark", Tone::secondary};
            break;
        case LocalModelState::Case::retryScheduled:
            // Shares its status with the network wait above; the controls and the message tell the
            // two apart.
            card.status = {"Waiting", "wifi.exclamationmark", Tone::warning};
            card.controls = StarterControls::retryScheduled;
            card.message = {"Retry scheduled from " + percent + ".", "clock.arrow.circlepath", Tone::secondary};
            break;
        case LocalModelState::Case::paused:
            card.status = {"Paused", "pause.circle", Tone::secondary};
            card.controls = StarterControls::paused;
            card.buttonTitle = "Resume";
            card.buttonIdentifier = "setup-resume-install-" + starter.id;
            // Resuming needs both consents, so withdrawing one while the download is paused
            // disables the button.
            card.buttonEnabled = starterConsentGiven(starter.id);
            break;
        case LocalModelState::Case::failed:
            card.status = {"Needs attention", "exclamationmark.triangle", Tone::warning};
            card.controls = StarterControls::failed;
            card.message = {state.message(), "exclamationmark.triangle", Tone::warning};
            card.buttonTitle = "Retry This Model";
            card.buttonIdentifier = "setup-retry-install-" + starter.id;
            // As for Resume, only the consents of this starter count here; the check for another
            // starter under way applies to a first install.
            card.buttonEnabled = starterConsentGiven(starter.id);
            break;
        case LocalModelState::Case::notInstalled:
            card.status = {"Not installed", "", Tone::secondary};
            card.controls = StarterControls::install;
            // The titles are fixed text and do not come from the display name, so they have to be
            // changed along with the starter identifiers in the policy.
            card.buttonTitle = recommended ? "Install Llama 3.2 3B" : "Install Llama 3.2 1B";
            card.buttonIdentifier = recommended ? "setup-install-recommended-model" : "setup-install-optional-model";
            // A first install also waits for the other starter: with both consents given, the
            // button stays disabled while that one is downloading or paused.
            card.buttonEnabled = starterInstallIsEnabled(starter.id);
            break;
        case LocalModelState::Case::installed:
            // starterModelsWithCards leaves installed starters out, so this case matters for
            // callers that build a card directly.
            card.status = {"Installed", "checkmark.circle.fill", Tone::success};
            card.controls = StarterControls::none;
            break;
    }
    return card;
}

}  // namespace korvel
