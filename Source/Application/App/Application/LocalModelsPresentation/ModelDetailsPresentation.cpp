/*
 * Builds the whole content of a model's details block from the catalogue entry, the library's
 * current state and the inputs. Descriptive fields, links and consent come first, then the list of
 * actions, which depends on the install state. A queued model gets its actions from its queue
 * position and skips the state switch. Consent is worked out once at the start and enables or
 * disables the buttons that start, resume or retry an install. The code changes nothing in the
 * library: a button only carries a call value for its receiver to act on.
 */
#include "Application/LocalModelsPresentation/ModelDetailsPresentation.h"

#include <algorithm>

#include "Application/LocalModelsPresentation/DownloadActivityPresentation.h"
#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"
#include "Application/LocalModelsPresentation/ModelCapabilityPresentation.h"
#include "KORVELCore/Catalogue/CuratedModelMemoryRecommendationPolicy.h"
#include "KORVELCore/Catalogue/TermsLinkURL.h"
#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "LocalModels/NemotronModelOptions.h"

namespace korvel::ModelDetailsPresentation {

namespace {

using Tone = ModelCatalogueStatusTone;
using Call = ModelDetailsCall;
using Kind = ModelDetailsAction::Kind;

// The style comes last here so that most callers can leave it out, but the label itself takes
// style before identifier. Keep the two orders apart when editing the braces below.
ModelDetailsAction labelAction(std::string text, std::string symbol, Tone tone, std::string identifier,
                               ModelDetailsTextStyle style = ModelDetailsTextStyle::callout) {
    ModelDetailsAction action;
    action.kind = Kind::label;
    action.label = {std::move(text), std::move(symbol), tone, style, std::move(identifier)};
    return action;
}

// The optional texts default to empty and the button to enabled. The symbol and the destructive
// flag have no parameter, so callers set them on the returned action.
ModelDetailsAction buttonAction(std::string title, Call call, std::string identifier = {}, std::string help = {},
                                std::string accessibleName = {}, bool enabled = true) {
    ModelDetailsAction action;
    action.kind = Kind::button;
    action.button.title = std::move(title);
    action.button.call = call;
    action.button.identifier = std::move(identifier);
    action.button.help = std::move(help);
    action.button.accessibleName = std::move(accessibleName);
    action.button.enabled = enabled;
    return action;
}

// Matches exact catalogue ids, not a name or prefix. A further Llama entry gets no attribution
// identifier until its id is added here.
bool isLlama(const std::string& id) { return id == "CM-L32-1B-4B" || id == "CM-L32-3B-4B" || id == "CM-L33-70B-4B"; }

}  // namespace

// Returns the budget that the user must exceed, or nullopt when memory does not stand in the way.
// Callers must test whether a value is present, not whether it is non-zero: a missing profile or a
// failed derivation gives 0, which still withholds the install button.
std::optional<std::int64_t> memoryGate(const CuratedModel& model, std::int64_t localMemoryBudgetGiB) {
    if (!model.runtimeProfile) return 0;
    const auto derived = CuratedModelMemoryRecommendationPolicy::derive(*model.runtimeProfile);
    if (!derived) return 0;
    // An equal budget is not enough. With a derived requirement of 8, a budget of 8 returns 8 and
    // gates the install, while a budget of 9 passes.
    if (derived->localBudgetGiB >= localMemoryBudgetGiB) return derived->localBudgetGiB;
    return std::nullopt;
}

// Reads the library several times while it fills one block, so the library must not change during
// the call, or the badge, consent and actions could describe different moments.
ModelDetailsContent build(const CuratedModel& model, const LocalModelLibrary& library, const ModelDetailsInputs& inputs) {
    const bool onRecord = library.hasAcceptedAcknowledgement(model);
    const std::string& id = model.id;
    const std::string& locale = inputs.locale;
    const bool termsTicked = inputs.acceptedTerms.contains(id);
    const bool networkTicked = inputs.acceptedNetwork.contains(id);
    // A recorded acknowledgement is enough alone; without one, both boxes must be ticked. Ticking
    // just the terms leaves the install buttons disabled.
    const bool consented = onRecord || (termsTicked && networkTicked);
    // Each requirement is passed separately, with a recorded acknowledgement satisfying both, so
    // the help can depend on which one is still open.
    const std::string installHelp = DownloadActivityPresentation::installHelp(model, onRecord || termsTicked, onRecord || networkTicked);

    const auto& states = library.states();
    const auto found = states.find(id);
    // A model without an entry in the state map is treated as not installed, so a catalogue model
    // the library has never touched still gets its install actions.
    const LocalModelState state = found == states.end() ? LocalModelState::notInstalled() : found->second;
    const bool blocked = model.eligibility == CuratedModel::Eligibility::blockedPendingImmutableEvidence;
    // Clamps before formatting, so a reported fraction of 1.02 is shown as 100 percent and a
    // negative one as 0.
    const auto percent = [&](double fraction) { return LocalModelsFormatting::percent(std::clamp(fraction, 0.0, 1.0), locale); };

    ModelDetailsContent block;
    block.identifier = "model-" + id;
    block.headerSymbol = model.supportedInputModalities().contains(KORVELModelInputModality::image) ? "photo.on.rectangle.angled" : "cpu";
    block.name = model.displayName;
    block.publisherLine = model.publisher + " \u00b7 Third-party model";
    if (isLlama(id)) block.llamaAttributionIdentifier = "model-llama-attribution-" + id;
    block.repository = model.repository;
    // The badge gets the queue position as well as the model, the same lookup that later decides
    // whether the queue actions replace the state's actions.
    block.badge = ModelStatusPresentation::badge(model, library.queuePosition(model));
    block.recommendation = model.recommendationSummary;
    if (model.architectureSummary) block.identity.push_back({"Architecture", "cpu", *model.architectureSummary});
    block.identity.push_back(
        {"Supported input", "doc.on.doc", ModelCapabilityPresentation::supportedInputDescription(model.supportedInputModalities())});
    if (model.contextWindowTokens) {
        block.identity.push_back({"Context window", "text.line.first.and.arrowtriangle.forward",
                                  LocalModelsFormatting::groupedInteger(*model.contextWindowTokens, locale) + " tokens"});
    }

    block.revision = model.revision;
    block.verifiedManifest = std::to_string(model.files.size()) + " runtime files";
    // Capacity text depends on the stored memory recommendation, whereas the install gate derives
    // its figure from the runtime profile. A model can therefore have one without the other.
    if (model.memoryRecommendation) {
        block.capacity = ModelStatusPresentation::capacityEvidence(model, *model.memoryRecommendation, inputs.localMemoryBudgetGiB, locale);
    }

    block.licence = model.licence;
    block.commercialUse = model.commercialUse;
    const std::string page = "https://" + std::string(ModelAcknowledgementStore::networkHost) + "/" + model.repository;
    // The address is assembled from the repository text, so it goes through the same HTTPS check
    // as the terms links. If it fails, the page link stays empty.
    if (isHTTPSTermsLinkURL(page)) block.modelPage = ModelDetailsLink{"View model page on Hugging Face", page, "hugging-face-" + id};
    if (model.termsLinks) {
        for (std::size_t index = 0; index < model.termsLinks->size(); ++index) {
            const CuratedModelTermsLink& link = (*model.termsLinks)[index];
            if (!isHTTPSTermsLinkURL(link.url)) continue;
            // The number is the link's place in the catalogue list, not in the filtered one. If
            // the second of three links is rejected, the identifiers end in 0 and 2, so dropping
            // one link does not rename the others.
            block.termsLinks.push_back({link.label, link.url, "model-terms-" + id + "-" + std::to_string(index)});
        }
    }

    // Consent is left out when the model is blocked or already installed. The other states keep
    // it, because their resume and retry buttons depend on it.
    block.showsConsent = !blocked && state.kind() != LocalModelState::Case::installed;
    if (block.showsConsent) {
        if (onRecord) {
            block.acknowledgementCurrent = ModelDetailsLabel{"Licence terms and download authorization already accepted.", "checkmark.seal.fill",
                                                             Tone::success, ModelDetailsTextStyle::callout, "acknowledgement-current-" + id};
        } else {
            // The leading flag is true for the terms row and false for the network row, and the
            // last value restores each tick. The rows are offered only without a recorded
            // acknowledgement, since that would make both ticks irrelevant.
            block.consents = {
                {true, "I have read and accept the applicable model licence and usage terms.",
                 "Required before KORVEL can download this exact model revision.", "accept-terms-" + id, termsTicked},
                {false, "I authorize this network download from Hugging Face.",
                 "Required before KORVEL contacts " + std::string(ModelAcknowledgementStore::networkHost) + " for this model.",
                 "authorize-network-" + id, networkTicked},
            };
            block.acknowledgementRecord = "Acknowledgement record: " + inputs.acknowledgementVersion;
        }
    }

    auto& actions = block.actions;
    // Every install, resume and retry button goes through this helper, so none can be added
    // without the consent check. Without consent the button is still listed, but disabled, and its
    // help can say why.
    const auto installButton = [&](std::string title, std::string identifier, std::string help, std::string accessibleName) {
        return buttonAction(std::move(title), Call::install, std::move(identifier), std::move(help), std::move(accessibleName), consented);
    };
    // Uses the discard call, which deals with a download that is no longer running. The
    // downloading state has its own Cancel with a different call.
    const auto cancelRetained = [&] {
        return buttonAction("Cancel", Call::discardPausedInstallation, {}, "Discard the retained download and its recovery journal.");
    };
    // Must come before the state switch: a queued model may still be in a state such as not
    // installed or paused, whose buttons would offer to start it again. The early return leaves
    // just the position and the removal button, while the fields filled above, consent included,
    // are kept.
    if (const auto position = library.queuePosition(model)) {
        actions.push_back(labelAction("Queued \u00b7 Position " + std::to_string(*position), "list.number", Tone::warning, "queued-install-" + id));
        actions.push_back(buttonAction("Remove from Queue", Call::removeFromDownloadQueue, "remove-queued-install-" + id));
        return block;
    }
    switch (state.kind()) {
        case LocalModelState::Case::downloading: {
            // A missing fraction counts as 0. The clamped value feeds the bar, the percentage text
            // and the accessibility value, so they start from the same number.
            const double fraction = std::clamp(state.fraction().value_or(0), 0.0, 1.0);
            ModelDetailsAction bar;
            bar.kind = Kind::progress;
            bar.progress.value = fraction;
            const auto& stages = library.installStageByModelID();
            const auto stage = stages.find(id);
            // A download without a recorded stage is labelled as preparing.
            bar.progress.label = DownloadActivityPresentation::installStageLabel(stage == stages.end() ? LocalModelInstallStage::preparing() : stage->second);
            const auto& transfers = library.transferProgressByModelID();
            const auto transfer = transfers.find(id);
            // The transfer text is used when the library has progress for this model; otherwise
            // the label falls back to the percentage, for example for a fraction of 0.42.
            bar.progress.valueLabel =
                transfer == transfers.end() ? percent(fraction) : DownloadActivityPresentation::transferProgressLabel(transfer->second, locale);
            bar.progress.accessibleName = "Installing " + model.displayName;
            bar.progress.accessibilityValue = DownloadActivityPresentation::activeTransferAccessibilityValue(library, id, fraction, locale);
            bar.progress.identifier = "install-progress-" + id;
            actions.push_back(bar);
            actions.push_back(buttonAction("Pause", Call::pauseInstallation, "pause-install-" + id,
                                           "Pause this download and retain verified staging bytes for Resume.",
                                           "Pause installation of " + model.displayName));
            actions.push_back(buttonAction("Cancel", Call::cancelInstallation, "cancel-install-" + id,
                                           "Stop this download. KORVEL removes its incomplete staging copy.",
                                           "Cancel installation of " + model.displayName));
            break;
        }
        case LocalModelState::Case::waitingForNetwork: {
            const std::string at = percent(state.fraction().value_or(0));
            // With automatic resume on, the library restarts the download itself, so the user is
            // offered Pause to stop that. With it off nothing restarts it, so a Resume button
            // takes that place and needs consent. Cancel follows in both cases.
            if (library.automaticallyResumesInterruptedDownloads()) {
                actions.push_back(labelAction("Waiting for network at " + at + "; KORVEL will resume automatically.", "network.slash",
                                              Tone::warning, "waiting-network-install-" + id));
                actions.push_back(buttonAction("Pause", Call::pauseAutomaticResume, {}, "Prevent this download from resuming automatically."));
            } else {
                actions.push_back(labelAction("Interrupted at " + at + "; automatic resume is off.", "network.slash", Tone::warning,
                                              "waiting-network-install-" + id));
                actions.push_back(installButton("Resume", {}, installHelp, {}));
            }
            actions.push_back(cancelRetained());
            break;
        }
        case LocalModelState::Case::retryScheduled: {
            // Without a retry date the current time stands in, so the text describes a retry due
            // now. The date and the reference point both come from the inputs' time, which keeps
            // the wording reproducible.
            const std::string when = LocalModelsFormatting::relativeDate(state.retryDate().value_or(inputs.now), inputs.now, locale);
            actions.push_back(labelAction("Interrupted at " + percent(state.fraction().value_or(0)) + "; retrying " + when + ".",
                                          "arrow.clockwise.circle", Tone::warning, "retry-scheduled-install-" + id));
            actions.push_back(buttonAction("Pause", Call::pauseAutomaticResume));
            ModelDetailsAction retry = installButton("Retry Now", {}, {}, {});
            actions.push_back(retry);
            actions.push_back(buttonAction("Cancel", Call::discardPausedInstallation));
            break;
        }
        // Resume uses the ordinary install call, not a separate one, and so depends on consent.
        // Cancel discards the retained bytes and is offered regardless of consent.
        case LocalModelState::Case::paused:
            actions.push_back(labelAction("Paused at " + percent(state.fraction().value_or(0)), "pause.circle", Tone::neutral, "paused-install-" + id));
            actions.push_back(installButton("Resume", "resume-install-" + id,
                                            "Continue the exact revision from retained staging bytes when the server supports byte ranges.",
                                            "Resume installation of " + model.displayName));
            actions.push_back(buttonAction("Cancel", Call::discardPausedInstallation, "cancel-paused-install-" + id,
                                           "Discard retained staging bytes for this paused download.",
                                           "Cancel paused installation of " + model.displayName));
            break;
        case LocalModelState::Case::failed: {
            ModelDetailsAction failure;
            failure.kind = Kind::failure;
            failure.label = {state.message(), "exclamationmark.triangle", Tone::error, ModelDetailsTextStyle::callout, "install-failure-" + id};
            // The advice is derived from the same message that is shown, so a change to the
            // wording of failure messages can also change which advice appears.
            failure.advice = DownloadActivityPresentation::failureRecoveryMessage(state.message());
            actions.push_back(failure);
            actions.push_back(installButton("Retry", "retry-install-" + id, installHelp, "Retry installation of " + model.displayName));
            break;
        }
        // The checks run from the least to the most fixable obstacle: a blocked model shows only
        // the manifest notice, then a low budget shows the amount to exceed, and the install
        // button appears only when neither applies. Missing consent does not hide that button, it
        // disables it.
        case LocalModelState::Case::notInstalled:
            if (blocked) {
                actions.push_back(labelAction("Snapshot manifest required before install", "doc.badge.magnifyingglass", Tone::neutral, {},
                                              ModelDetailsTextStyle::caption));
            } else if (const auto gate = memoryGate(model, inputs.localMemoryBudgetGiB)) {
                actions.push_back(labelAction("Needs a Local memory budget above " + std::to_string(*gate) +
                                                  " GiB. Increase the budget in Settings if this computer supports that budget.",
                                              "memorychip", Tone::neutral, "memory-gated-install-" + id, ModelDetailsTextStyle::caption));
            } else {
                actions.push_back(installButton("Download & Install", "install-" + id, installHelp, {}));
            }
            break;
        case LocalModelState::Case::installed: {
            // While a library operation runs on this model, the progress bar is the sole action.
            // Leaving the case here keeps Select, Options and Delete away from files that are
            // being removed.
            if (library.operationModelID() == id) {
                ModelDetailsAction busy;
                busy.kind = Kind::progress;
                busy.progress.indeterminate = true;
                busy.progress.label = "Removing managed model\u2026";
                // Copied from the label, so the label has to be set first.
                busy.progress.accessibleName = busy.progress.label;
                actions.push_back(busy);
                break;
            }
            // A disabled model stays installed and can still be deleted or deactivated. Only
            // Select and the fallback button are switched off by this flag.
            const bool disabled = library.disabledModelIDs().contains(id);
            actions.push_back(labelAction("Installed and manifest-checked", "checkmark.seal.fill", Tone::success, {}));
            if (disabled) actions.push_back(labelAction("Disabled in Settings", "nosign", Tone::neutral, {}));
            // The Options button depends on the pin in the inputs as well as on the model and
            // library, so being installed is not enough to get it.
            if (NemotronModelOptions::isAvailable(model, library, inputs.nemotronPin)) {
                ModelDetailsAction options = buttonAction("Options", Call::openOptions, "model-options-" + id,
                                                          "Configure Nemotron thinking and reasoning presentation", "Options for " + model.displayName);
                options.button.symbol = "slider.horizontal.3";
                actions.push_back(options);
            }
            // Selection is a toggle shown as two alternatives: the selected model gets a label and
            // Deactivate, any other gets Select.
            if (library.selectedModelID() == id) {
                actions.push_back(labelAction("Selected", "checkmark.circle.fill", Tone::success, "selected-model-" + id));
                actions.push_back(buttonAction("Deactivate", Call::clearSelection, "deactivate-model-" + id,
                                               "Clear the compatible active-model selection without changing any Session's explicit model."));
            } else {
                actions.push_back(buttonAction("Select", Call::select, "select-model-" + id,
                                               "Restore this installed model as KORVEL's compatible active selection. Session-specific choices "
                                               "remain independent.",
                                               {}, !disabled));
            }
            // Only models with the fallback role reach this choice. The current fallback gets a
            // label and no button to give the role up; another model takes over through its own
            // button.
            if (model.role == CuratedModel::Role::protectedFallback) {
                if (library.protectedFallbackModelID() == id) {
                    actions.push_back(labelAction("Protected fallback", "shield.checkered", Tone::success, "protected-fallback-" + id));
                } else {
                    actions.push_back(buttonAction("Use as Protected Fallback", Call::designateFallback, "designate-fallback-" + id,
                                                   "Keep this validated small model available as the protected fallback.",
                                                   "Use " + model.displayName + " as protected fallback", !disabled));
                }
            }
            // An empty result means that the model may be removed. Any protection disables Delete,
            // and the two cases below also replace the help with the step that lifts it, while
            // another kind would keep the general text.
            const auto protection = library.managementProtection(model);
            std::string help = "Delete only KORVEL-managed files for " + model.displayName + ". Sessions and acknowledgement history are retained.";
            if (protection == ModelManagementProtection::sessionDefault) {
                help = "Choose another Default model before disabling or removing this model.";
            } else if (protection == ModelManagementProtection::fallback) {
                help = "Choose another Fallback model before disabling or removing this model.";
            }
            ModelDetailsAction remove = buttonAction("Delete\u2026", Call::requestRemoval, "delete-" + id, help,
                                                     "Delete managed files for " + model.displayName, !protection.has_value());
            // Marks the button as destructive for the view. The call only requests removal;
            // nothing is deleted while the block is built.
            remove.button.destructive = true;
            actions.push_back(remove);
            break;
        }
    }
    return block;
}

}  // namespace korvel::ModelDetailsPresentation
