/*
 * Decides whether a decoded catalogue may be used, and throws at the first broken rule. Small
 * predicates each judge one aspect of a model, firstFailure runs them in a fixed order and turns
 * the first refusal into an error case, and validate adds the model's id. Catalogue-wide rules run
 * before this, so a per-model error names an id already known to be non-blank and unique. Optional
 * parts are mostly checked when present, but input modalities must be declared.
 */
#include <algorithm>
#include <unordered_set>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Catalogue/CuratedModelMemoryRecommendationPolicy.h"
#include "KORVELCore/Catalogue/NonCommercialUse.h"
#include "KORVELCore/Catalogue/TermsLinkURL.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

using Case = CuratedModelCatalogueError::Case;
using Eligibility = CuratedModel::Eligibility;

// Empty once Unicode White_Space is trimmed from both ends: the space separators, U+0009 to
// U+000D, U+0085, U+2028 and U+2029.
bool isBlank(std::string_view text) { return unicode::isWhitespaceOnly(text); }

// The length is compared first and counts bytes. Digits of either letter case pass, so "AB" and
// "ab" are both valid at length 2.
bool isHexadecimal(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A pinned 40-hex revision and a non-empty manifest of files that each have a safe relative path
// (no "..", even inside a name), a size and a 64-hex digest.
bool hasValidImmutableManifest(const CuratedModel& model) {
    if (!model.revision || !isHexadecimal(*model.revision, 40)) return false;
    if (model.files.empty()) return false;
    return std::all_of(model.files.begin(), model.files.end(), [](const CuratedModelFile& file) {
        return !file.path.empty() && file.path.find("..") == std::string::npos && file.sizeBytes >= 1 &&
               isHexadecimal(file.sha256, 64);
    });
}

// An absent summary is fine; one that is present must hold more than whitespace.
bool informationSummariesValid(const CuratedModel& model) {
    if (model.architectureSummary && isBlank(*model.architectureSummary)) return false;
    return !(model.recommendationSummary && isBlank(*model.recommendationSummary));
}

bool tokenCapabilitiesValid(const CuratedModel& model) {
    if (model.contextWindowTokens && *model.contextWindowTokens < 1) return false;
    if (model.maximumOutputTokens) {
        // A maximum needs a context window at least as large: with a window of 8192, a maximum of
        // 8192 passes and 8193 fails. A maximum without a window is refused too.
        return model.contextWindowTokens && *model.maximumOutputTokens >= 1 &&
               *model.contextWindowTokens >= *model.maximumOutputTokens;
    }
    // Comparing the optional with true lets both an absent flag and an explicit false pass; a
    // plain truth test would only ask whether the flag is present.
    return model.maximumOutputTokensIsEstimated != true;
}

bool inputModalitiesValid(const CuratedModel& model) {
    // The fallback to text and documents in supportedInputModalities is not accepted here: a
    // catalogue record has to declare its kinds.
    if (!model.inputModalities || model.inputModalities->empty()) return false;
    const auto& list = *model.inputModalities;
    // The set holds each kind once, so a smaller set reveals a repeat: [text, text] gives 1
    // against 2 and fails.
    if (model.supportedInputModalities().size() != list.size()) return false;
    return std::find(list.begin(), list.end(), KORVELModelInputModality::text) != list.end();
}

bool memoryRecommendationValid(const CuratedModel& model) {
    // The caller must have checked that a recommendation is present, since dereferencing an empty
    // optional is undefined.
    const auto& published = *model.memoryRecommendation;
    if (!model.runtimeProfile) return false;
    const auto derived = CuratedModelMemoryRecommendationPolicy::derive(*model.runtimeProfile);
    if (!derived) return false;
    // The published figures must equal the derived ones exactly, so a change to the runtime
    // profile or to the policy makes an outdated recommendation fail until the record is updated.
    return published.recommendedSystemMemoryGiB >= 8 && published.recommendedLocalBudgetGiB >= 4 &&
           published.recommendedSystemMemoryGiB >= published.recommendedLocalBudgetGiB &&
           published.recommendedLocalBudgetGiB == derived->localBudgetGiB &&
           published.recommendedSystemMemoryGiB == derived->systemMemoryGiB && published.estimatedModelBytes != 0 &&
           !isBlank(published.basis);
}

bool upstreamFootprintValid(const CuratedModelUpstreamFootprintEstimate& estimate) {
    // Written as "greater than" so NaN fails.
    return estimate.q4InferenceMemoryGB > 0 && estimate.mlxRepositorySizeGB > 0 && !isBlank(estimate.basis);
}

bool termsLinksValid(const std::vector<CuratedModelTermsLink>& links) {
    // A model without terms leaves the list out; a list that is present but empty is refused.
    if (links.empty()) return false;
    // The views point into `links`, which outlives this set, so no text is copied. URLs are
    // compared byte for byte; labels may repeat.
    std::unordered_set<std::string_view> urls;
    for (const auto& link : links) {
        if (!urls.insert(link.url).second) return false;
    }
    return std::all_of(links.begin(), links.end(), [](const CuratedModelTermsLink& link) {
        return !isBlank(link.label) && isHTTPSTermsLinkURL(link.url);
    });
}

// Ties eligibility to the evidence a record carries. The non-commercial record may be installable
// solely under its own eligibility, and no other record may use that one; each installable kind
// also needs a context window and a full manifest.
bool eligibilityValid(const CuratedModel& model) {
    const bool isNonCommercialRecord = model.id == CuratedModelCatalogue::nonCommercialModelID;
    switch (model.eligibility) {
        case Eligibility::installableCandidate:
        case Eligibility::installableInternalCandidate:
            return !isNonCommercialRecord && model.contextWindowTokens && hasValidImmutableManifest(model);
        case Eligibility::installableNonCommercialInternalCandidate:
            return isNonCommercialRecord && model.contextWindowTokens &&
                   model.role == CuratedModel::Role::alternativeGeneral && statesNonCommercialUse(model.commercialUse) &&
                   hasValidImmutableManifest(model);
        case Eligibility::blockedPendingImmutableEvidence:
            // A blocked record has either no evidence or complete evidence. A revision without
            // files, or files without a revision, fails both sides.
            return (!model.revision && model.files.empty()) || hasValidImmutableManifest(model);
    }
    // Reached just for a value outside the four enumerators, which is refused.
    return false;
}

// Rules 5 to 12 for one model, in order; the first failing rule names the case.
std::optional<Case> firstFailure(const CuratedModel& model) {
    // The order decides which case is reported when a model breaks several rules; a blank summary
    // hides a bad manifest, for example.
    if (!informationSummariesValid(model)) return Case::invalidInformationSummary;
    if (!tokenCapabilitiesValid(model)) return Case::invalidTokenCapabilities;
    if (!inputModalitiesValid(model)) return Case::invalidInputModalities;
    // The presence test comes first because the check dereferences the recommendation.
    if (model.memoryRecommendation && !memoryRecommendationValid(model)) return Case::invalidMemoryRecommendation;
    if (model.upstreamFootprintEstimate && !upstreamFootprintValid(*model.upstreamFootprintEstimate)) {
        return Case::invalidUpstreamFootprintEstimate;
    }
    if (model.termsLinks && !termsLinksValid(*model.termsLinks)) return Case::invalidTermsLinks;
    if (model.reasoningOutputContract && !model.reasoningOutputContract->validate()) {
        return Case::invalidReasoningOutputContract;
    }
    // One eligibility check serves two error cases, chosen by whether the record claims to be
    // blocked or installable.
    if (!eligibilityValid(model)) {
        return model.eligibility == Eligibility::blockedPendingImmutableEvidence ? Case::invalidBlockedRecord
                                                                                 : Case::invalidInstallableRecord;
    }
    return std::nullopt;
}

}  // namespace

void CuratedModelCatalogue::validate() const {
    if (schemaVersion != supportedSchemaVersion) throw CuratedModelCatalogueError::unsupportedSchema();
    if (models.empty()) throw CuratedModelCatalogueError::invalidExclusiveCatalogue();
    // Every id is checked for blankness before any duplicate is looked for.
    if (std::any_of(models.begin(), models.end(), [](const CuratedModel& model) { return isBlank(model.id); })) {
        throw CuratedModelCatalogueError::invalidExclusiveCatalogue();
    }
    // The views refer to ids inside `models`, which stays unchanged during this const call.
    std::unordered_set<std::string_view> ids;
    for (const auto& model : models) {
        if (!ids.insert(model.id).second) throw CuratedModelCatalogueError::invalidExclusiveCatalogue();
    }
    for (const auto& model : models) {
        if (const auto failure = firstFailure(model)) throw CuratedModelCatalogueError::forModel(*failure, model.id);
    }
}

}  // namespace korvel
