/*
 * Turns a catalogue record into JSON and back, answers questions about its inputs and memory
 * needs, and hashes it. Input kinds and the memory budget are worked out from the record on each
 * call rather than stored, and the budget comes from the runtime profile, not from the published
 * recommendation. Writing, reading and hashing each name the members by hand, so a new member has
 * to be added in all three places, while the defaulted equality picks it up by itself.
 */
#include "KORVELCore/Catalogue/CuratedModel.h"

#include "KORVELCore/Catalogue/CuratedModelMemoryRecommendationPolicy.h"
#include "KORVELCore/Foundation/RecordHashing.h"

namespace korvel {

// An absent list and an empty one both give the fallback pair. The set drops repeats, so [text,
// text] yields one entry; catalogue validation compares the two sizes to find duplicates.
std::set<KORVELModelInputModality> CuratedModel::supportedInputModalities() const {
    if (!inputModalities || inputModalities->empty()) {
        return {KORVELModelInputModality::text, KORVELModelInputModality::document};
    }
    return {inputModalities->begin(), inputModalities->end()};
}

// The result is empty both without a profile and when the policy derives nothing, for example
// because the byte sum overflows or no memory tier is large enough.
std::optional<std::int64_t> CuratedModel::localBudgetRequirementGiB() const {
    if (!runtimeProfile) return std::nullopt;
    const auto derived = CuratedModelMemoryRecommendationPolicy::derive(*runtimeProfile);
    if (!derived) return std::nullopt;
    return derived->localBudgetGiB;
}

// The comparison is strict: a requirement of 12 does not fit a budget of 12 but fits 13. An empty
// requirement gives false before it is dereferenced.
bool CuratedModel::fitsLocalMemoryBudget(std::int64_t giB) const {
    const auto requirement = localBudgetRequirementGiB();
    return requirement && *requirement < giB;
}

// Members go out in the catalogue's field order, which differs from the struct's: revision follows
// role here but is the fourth member there.
JSON toJSON(const CuratedModel& model) {
    return JSONObjectWriter()
        .field("id", model.id)
        .field("repository", model.repository)
        .field("displayName", model.displayName)
        .field("publisher", model.publisher)
        .optional("architectureSummary", model.architectureSummary)
        .optional("recommendationSummary", model.recommendationSummary)
        .optional("contextWindowTokens", model.contextWindowTokens)
        .optional("maximumOutputTokens", model.maximumOutputTokens)
        .optional("maximumOutputTokensIsEstimated", model.maximumOutputTokensIsEstimated)
        .field("role", model.role)
        .optional("revision", model.revision)
        .field("licence", model.licence)
        .field("commercialUse", model.commercialUse)
        .optional("termsLinks", model.termsLinks)
        .field("evidenceState", model.evidenceState)
        .field("eligibility", model.eligibility)
        .field("files", model.files)
        .optional("runtimeProfile", model.runtimeProfile)
        .optional("memoryRecommendation", model.memoryRecommendation)
        .optional("upstreamFootprintEstimate", model.upstreamFootprintEstimate)
        .optional("inputModalities", model.inputModalities)
        .optional("reasoningOutputContract", model.reasoningOutputContract)
        .take();
}

void fromJSON(const JSON& json, CuratedModel& out) {
    const JSONObjectReader reader(json);
    // Decoding fills a local record and moves it out at the end, so a read that throws halfway
    // leaves `out` as it was.
    CuratedModel model;
    reader.required("id", model.id);
    reader.required("repository", model.repository);
    reader.required("displayName", model.displayName);
    reader.required("publisher", model.publisher);
    reader.optional("architectureSummary", model.architectureSummary);
    reader.optional("recommendationSummary", model.recommendationSummary);
    reader.optional("contextWindowTokens", model.contextWindowTokens);
    reader.optional("maximumOutputTokens", model.maximumOutputTokens);
    reader.optional("maximumOutputTokensIsEstimated", model.maximumOutputTokensIsEstimated);
    reader.required("role", model.role);
    reader.optional("revision", model.revision);
    reader.required("licence", model.licence);
    reader.required("commercialUse", model.commercialUse);
    reader.optional("termsLinks", model.termsLinks);
    reader.required("evidenceState", model.evidenceState);
    reader.required("eligibility", model.eligibility);
    reader.required("files", model.files);
    reader.optional("runtimeProfile", model.runtimeProfile);
    reader.optional("memoryRecommendation", model.memoryRecommendation);
    reader.optional("upstreamFootprintEstimate", model.upstreamFootprintEstimate);
    reader.optional("inputModalities", model.inputModalities);
    reader.optional("reasoningOutputContract", model.reasoningOutputContract);
    out = std::move(model);
}

}  // namespace korvel

namespace {

// Lists hash element by element; an absent list differs from an empty one.
template <class T>
std::size_t listHash(const std::vector<T>& values) {
    // The seed starts at the length, so an empty list hashes to 0; elements are then folded in
    // list order.
    std::size_t seed = values.size();
    for (const auto& value : values) seed = korvel::hashCombine(seed, korvel::hashOf(value));
    return seed;
}

template <class T>
std::size_t listHash(const std::optional<std::vector<T>>& values) {
    // The leading 1 marks a present list: an empty one becomes hashCombine(1, 0), while an absent
    // one is plain 0.
    return values ? korvel::hashCombine(1, listHash(*values)) : 0;
}

}  // namespace

// Covers the same members as the defaulted equality. Lists go through listHash between the groups
// of plain members, which keeps the field order.
std::size_t std::hash<korvel::CuratedModel>::operator()(const korvel::CuratedModel& model) const noexcept {
    // In the catalogue's field order, as the record is written.
    std::size_t seed = korvel::hashValues(model.id, model.repository, model.displayName, model.publisher,
                                          model.architectureSummary, model.recommendationSummary,
                                          model.contextWindowTokens, model.maximumOutputTokens,
                                          model.maximumOutputTokensIsEstimated, model.role, model.revision,
                                          model.licence, model.commercialUse);
    seed = korvel::hashCombine(seed, listHash(model.termsLinks));
    seed = korvel::hashCombine(seed, korvel::hashValues(model.evidenceState, model.eligibility));
    seed = korvel::hashCombine(seed, listHash(model.files));
    seed = korvel::hashCombine(seed, korvel::hashValues(model.runtimeProfile, model.memoryRecommendation,
                                                        model.upstreamFootprintEstimate));
    seed = korvel::hashCombine(seed, listHash(model.inputModalities));
    return korvel::hashCombine(seed, korvel::hashValues(model.reasoningOutputContract));
}
