/*
 * Turns a catalogue record, a queue position and a memory budget into ready-to-show text, symbols
 * and tones, without keeping any state. The badge stands on its own, while the capacity evidence
 * calls the status line for its verdict once the model has a runtime profile. Byte figures pass
 * through the shared formatting helpers with the caller's locale. Identifiers end in the model's
 * id, so rows of different models stay distinguishable.
 */
#include "Application/LocalModelsPresentation/ModelStatusPresentation.h"

#include "Application/LocalModelsPresentation/LocalModelsCapacity.h"
#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"
#include "KORVELCore/Catalogue/CuratedModelMemoryRecommendationPolicy.h"

namespace korvel::ModelStatusPresentation {

using Eligibility = CuratedModel::Eligibility;
using Tone = ModelCatalogueStatusTone;

std::string byteText(std::uint64_t bytes, std::string_view locale) { return LocalModelsFormatting::binaryByteCount(bytes, locale); }

// The order of the tests matters: a queue position hides the eligibility, so a model that is ready
// to download shows "Queued 2" while it waits. The position is printed as given, so the caller
// decides where counting starts.
ModelStatusBadge badge(const CuratedModel& model, std::optional<std::size_t> queuePosition) {
    ModelStatusBadge badge;
    badge.identifier = "status-" + model.id;
    if (queuePosition) {
        badge.text = "Queued " + std::to_string(*queuePosition);
        badge.symbol = "list.number";
        badge.tone = Tone::warning;
        badge.hasCapsule = true;
        badge.identifier = "status-queued-" + model.id;
    } else if (model.eligibility == Eligibility::installableCandidate || model.eligibility == Eligibility::installableInternalCandidate) {
        badge.text = "Ready to download";
        badge.symbol = "checkmark.seal.fill";
        badge.tone = Tone::success;
        badge.hasCapsule = true;
        badge.accessibleName = "Curated verified download; use still depends on this computer's Local memory policy";
    } else if (model.eligibility == Eligibility::installableNonCommercialInternalCandidate) {
        badge.text = "Ready \u00b7 Non-commercial";
        badge.symbol = "checkmark.seal.fill";
        badge.tone = Tone::error;
        badge.hasCapsule = true;
        // Both a pinned revision and at least one file are needed here; a record with only one of
        // them falls through to "Manifest required". These last two badges keep hasCapsule at
        // false.
        badge.accessibleName =
            "Curated verified download for non-commercial Internal use only; use still depends on this computer's Local memory policy";
    } else if (model.revision && !model.files.empty()) {
        badge.text = "Download review";
        badge.symbol = "doc.badge.magnifyingglass";
        badge.tone = Tone::warning;
    } else {
        badge.text = "Manifest required";
        badge.symbol = "doc.badge.magnifyingglass";
        badge.tone = Tone::neutral;
    }
    // Only the two ready badges spell out a longer accessible name; the others reuse their visible
    // text, so a screen reader is never left without one.
    if (badge.accessibleName.empty()) badge.accessibleName = badge.text;
    return badge;
}

// The identifier changes with the outcome as well as the model, so whoever looks the line up by
// identifier must expect either form.
ModelCapacityStatusLine capacityStatus(const CuratedModel& model, const CuratedModelRuntimeProfile& profile, std::int64_t budgetGiB,
                                       std::string_view locale) {
    const std::uint64_t budget = LocalModelsCapacity::budgetBytes(budgetGiB);
    ModelCapacityStatusLine line;
    if (profile.requiredBytes <= budget) {
        line.fits = true;
        line.text = "Fits this computer's configured Local model budget";
        line.symbol = "checkmark.circle.fill";
        line.tone = Tone::success;
        line.identifier = "envelope-fit-" + model.id;
    } else {
        // This branch runs only when the requirement exceeds the budget, so the unsigned
        // subtraction cannot wrap. A 6 GiB envelope against a budget of 4 GiB reports the missing
        // 2 GiB.
        line.text = "Needs " + byteText(profile.requiredBytes - budget, locale) + " more Local model budget";
        line.symbol = "exclamationmark.triangle.fill";
        line.tone = Tone::warning;
        line.identifier = "envelope-insufficient-" + model.id;
    }
    return line;
}

ModelCapacityEvidence capacityEvidence(const CuratedModel& model, const CuratedModelMemoryRecommendation& recommendation,
                                       std::int64_t budgetGiB, std::string_view locale) {
    ModelCapacityEvidence evidence;
    if (model.runtimeProfile) {
        // Derivation can yield nothing even when a profile exists; the baseline rows then stay
        // empty while the envelope rows below are still filled.
        if (const auto derived = CuratedModelMemoryRecommendationPolicy::derive(*model.runtimeProfile)) {
            evidence.baseline = {
                {"Baseline system recommendation", std::to_string(derived->systemMemoryGiB) + " GiB or more"},
                {"Baseline Local recommendation", std::to_string(derived->localBudgetGiB) + " GiB or more"},
                {"Additional transient allowance", byteText(derived->transientAllowanceBytes, locale)},
            };
        }
    }
    // The size comes from the recommendation passed in, not from summing the model's files, so
    // both arguments must describe the same model.
    evidence.manifestSize = {"Exact installed manifest size", LocalModelsCapacity::binaryGiB(recommendation.estimatedModelBytes, locale)};
    // The reference figure and its basis are set together, so one never appears without the other.
    if (model.upstreamFootprintEstimate) {
        evidence.upstreamReference = ModelLabelledValue{
            "Upstream Q4 memory reference", LocalModelsFormatting::oneFractionDigit(model.upstreamFootprintEstimate->q4InferenceMemoryGB, locale) + " GB"};
        evidence.upstreamBasis = model.upstreamFootprintEstimate->basis;
    }
    // Envelope, idle figure and capacity line are likewise all present or all absent, depending on
    // the profile alone.
    if (const auto& profile = model.runtimeProfile) {
        // Any resolved state other than provisional is labelled "Measured", including one added to
        // the enumeration later.
        const bool provisional = profile->resolvedMeasurementState() == CuratedModelRuntimeProfile::MeasurementState::provisional;
        evidence.admissionEnvelope =
            ModelLabelledValue{"Admission envelope", byteText(profile->requiredBytes, locale) + " \u00b7 " + (provisional ? "Provisional" : "Measured")};
        // A missing observation still produces a row, reading "Not measured", so the gap is
        // visible to the user.
        evidence.observedLoadedIdle = ModelLabelledValue{
            "Observed loaded idle",
            profile->observedLoadedIdleBytes ? byteText(*profile->observedLoadedIdleBytes, locale) + " \u00b7 current-host evidence" : "Not measured"};
        evidence.capacity = capacityStatus(model, *profile, budgetGiB, locale);
    }
    evidence.note = std::string(baselineNote);
    evidence.recommendationBasis = recommendation.basis;
    return evidence;
}

}  // namespace korvel::ModelStatusPresentation
