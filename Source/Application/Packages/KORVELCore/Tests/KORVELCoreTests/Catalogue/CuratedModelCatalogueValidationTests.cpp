/*
 * Checks which catalogues validate() accepts and which error it throws first for the others. A
 * table row holds a change and the expected error; run() applies the change to a fresh fixture
 * catalogue, and failureOf() turns the throw into a value that can be compared. Because validation
 * stops at the first broken rule, several rows break two rules at once to pin down their order.
 * The last test changes the process-wide locale to prove that the search for a non-commercial
 * statement does not depend on it, then puts the old one back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Catalogue/CuratedModelFixtures.h"
#include "KORVELCore/Catalogue/NonCommercialUse.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using E = CuratedModelCatalogueError;
using C = E::Case;
using Mutation = std::function<void(CuratedModelCatalogue&)>;

// The change gets the whole catalogue, so a row can alter the version, add models or break two of
// them at once.
struct Case {
    const char* name;
    Mutation change;
    std::optional<E> expected;  // nothing: the catalogue validates
};

// Catches only the catalogue's own error type; any other exception escapes and fails the test
// instead of passing as a validation result.
std::optional<E> failureOf(const CuratedModelCatalogue& catalogue) {
    try {
        catalogue.validate();
    } catch (const E& error) {
        return error;
    }
    return std::nullopt;
}

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // A new catalogue for each row keeps rows independent, so they can be reordered or removed
        // freely.
        auto catalogue = fixtureCatalogue();
        c.change(catalogue);
        EXPECT_EQ(failureOf(catalogue), c.expected) << c.name;
    }
}

// Changes to the general model, which sits between a valid fallback and a blocked listing.
Mutation general(std::function<void(CuratedModel&)> change) {
    // Captures the change by value because the returned function runs later, in run(), when this
    // helper's parameter is gone. Index 1 relies on the order of models in fixtureCatalogue().
    return [change](CuratedModelCatalogue& catalogue) { change(catalogue.models[1]); };
}
// Index 2 is the blocked listing, which has no revision, files, context window or runtime profile
// unless a change adds them.
Mutation blocked(std::function<void(CuratedModel&)> change) {
    return [change](CuratedModelCatalogue& catalogue) { change(catalogue.models[2]); };
}

// The ID has to stay the same as that of the model at index 1 in the fixture, or rows that use
// both helpers expect the wrong name.
E generalFails(C kind) { return E::forModel(kind, "CM-GENERAL-1"); }

// A published recommendation equal to the derivation for a 3 GiB envelope: 5 GiB needed, tier 16.
CuratedModelMemoryRecommendation derivedRecommendation() { return {16, 5, 3 * GiB, "Measured on the reference machine."}; }

}  // namespace

// The schema version, the need for at least one model, blank IDs and duplicate IDs are settled
// before rules on single models. Those errors name no model, while later ones carry the ID of the
// first model that fails.
TEST(CuratedModelCatalogueValidation, CatalogueWideRulesComeFirst) {
    run({
        {"fixture", [](auto&) {}, std::nullopt},
        {"schema 2 with no models",
         [](auto& c) {
             // Breaks two rules together: with the list empty as well, the unsupported schema must
             // still be the error reported.
             c.schemaVersion = 2;
             c.models.clear();
         },
         E::unsupportedSchema()},
        {"schema 0", [](auto& c) { c.schemaVersion = 0; }, E::unsupportedSchema()},
        {"no models", [](auto& c) { c.models.clear(); }, E::invalidExclusiveCatalogue()},
        {"blank id", [](auto& c) { c.models[2].id = " \t\u3000\u2029"; }, E::invalidExclusiveCatalogue()},
        {"blank summary first, duplicate ids later",
         [](auto& c) {
             // The first model has a blank summary, yet the duplicate ID further down wins, so IDs
             // are checked across the whole list before any model's own fields.
             c.models[0].architectureSummary = " ";
             c.models[2].id = c.models[1].id;
         },
         E::invalidExclusiveCatalogue()},
        {"ids differing in case or by a leading space",
         [](auto& c) {
             // IDs are compared exactly as written. These two differ from CM-GENERAL-1 only by
             // case or a leading space and count as distinct.
             c.models[2].id = "cm-general-1";
             c.models.push_back(blockedModel(" CM-GENERAL-1"));
         },
         std::nullopt},
        {"acknowledgement version is not read", [](auto& c) { c.acknowledgementVersion = ""; }, std::nullopt},
        {"first failing model is named",
         [](auto& c) {
             // Both models are broken, and the error must name the earlier one in list order.
             c.models[1].contextWindowTokens = 0;
             c.models[2].architectureSummary = "";
         },
         generalFails(C::invalidTokenCapabilities)},
        {"earlier rule wins within a model",
         general([](auto& m) {
             // A no-break space counts as blank, so this breaks the summary rule as well as the
             // token rule, and the summary is checked first.
             m.recommendationSummary = "\u00a0";
             m.contextWindowTokens = 0;
         }),
         generalFails(C::invalidInformationSummary)},
    });
}

// Blank follows Unicode white space, so line separators count but a zero-width space does not.
// Input modalities must be present, include text and hold no repeats; their order is free.
TEST(CuratedModelCatalogueValidation, SummariesTokensAndModalities) {
    using M = KORVELModelInputModality;
    run({
        {"blank architecture summary", general([](auto& m) { m.architectureSummary = "\n\u2028"; }),
         generalFails(C::invalidInformationSummary)},
        {"blank recommendation summary", general([](auto& m) { m.recommendationSummary = ""; }),
         generalFails(C::invalidInformationSummary)},
        {"zero-width space is not blank", general([](auto& m) { m.architectureSummary = "\u200b"; }), std::nullopt},
        {"max output equals context",
         general([](auto& m) {
             // The limit is inclusive: an output as long as the whole context window is still
             // valid.
             m.contextWindowTokens = 8192;
             m.maximumOutputTokens = 8192;
         }),
         std::nullopt},
        {"max output 8193 over context 8192",
         general([](auto& m) {
             m.contextWindowTokens = 8192;
             // One token above the window of 8192 is enough to fail.
             m.maximumOutputTokens = 8193;
         }),
         generalFails(C::invalidTokenCapabilities)},
        {"max output 0", general([](auto& m) { m.maximumOutputTokens = 0; }), generalFails(C::invalidTokenCapabilities)},
        {"context 0", general([](auto& m) { m.contextWindowTokens = 0; }), generalFails(C::invalidTokenCapabilities)},
        {"max output without context", blocked([](auto& m) { m.maximumOutputTokens = 10; }),
         E::forModel(C::invalidTokenCapabilities, "CM-BLOCKED-1")},
        {"estimated without max",
         general([](auto& m) {
             // A value cannot be marked as estimated when there is none. The next row clears the
             // value too but sets the flag to false, and passes.
             m.maximumOutputTokens.reset();
             m.maximumOutputTokensIsEstimated = true;
         }),
         generalFails(C::invalidTokenCapabilities)},
        {"not estimated without max",
         general([](auto& m) {
             m.maximumOutputTokens.reset();
             m.maximumOutputTokensIsEstimated = false;
         }),
         std::nullopt},
        {"no modalities", general([](auto& m) { m.inputModalities.reset(); }), generalFails(C::invalidInputModalities)},
        {"empty modalities", general([](auto& m) { m.inputModalities = std::vector<M>{}; }),
         generalFails(C::invalidInputModalities)},
        {"only image", general([](auto& m) { m.inputModalities = std::vector{M::image}; }),
         generalFails(C::invalidInputModalities)},
        {"text twice", general([](auto& m) { m.inputModalities = std::vector{M::text, M::image, M::text}; }),
         generalFails(C::invalidInputModalities)},
        {"image and text", general([](auto& m) { m.inputModalities = std::vector{M::image, M::text}; }), std::nullopt},
    });
}

// These groups are optional: a model without them passes, but once present they are checked in
// full.
TEST(CuratedModelCatalogueValidation, MemoryFootprintTermsAndReasoning) {
    auto withRecommendation = [](std::function<void(CuratedModelMemoryRecommendation&)> change) {
        return general([change](auto& m) {
            // The fixture's profile needs 3 GiB; with the default allowance of 2 GiB that makes 5
            // GiB and tier 16, so the recommendation is valid until the change alters it.
            m.memoryRecommendation = derivedRecommendation();
            change(*m.memoryRecommendation);
        });
    };
    // Replaces the list as a whole. An empty list counts as present and fails, unlike a model that
    // has no list set.
    auto withLinks = [](std::vector<CuratedModelTermsLink> links) {
        return general([links](auto& m) { m.termsLinks = links; });
    };
    // NaN compares false with any number, so a check written as "not above zero fails" catches it,
    // while "zero or below fails" would let it through.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    // A published recommendation must equal what the runtime profile yields, neither higher nor
    // lower. Links need a label that is not blank, a lower-case https scheme, a host, a
    // well-formed URL and no repeated address; a port, query and fragment are allowed.
    run({
        {"recommendation equal to the derivation", withRecommendation([](auto&) {}), std::nullopt},
        {"recommendation one tier too high", withRecommendation([](auto& r) { r.recommendedSystemMemoryGiB = 24; }),
         generalFails(C::invalidMemoryRecommendation)},
        {"budget above the derivation", withRecommendation([](auto& r) { r.recommendedLocalBudgetGiB = 6; }),
         generalFails(C::invalidMemoryRecommendation)},
        {"zero estimated bytes", withRecommendation([](auto& r) { r.estimatedModelBytes = 0; }),
         generalFails(C::invalidMemoryRecommendation)},
        {"blank basis", withRecommendation([](auto& r) { r.basis = "  "; }), generalFails(C::invalidMemoryRecommendation)},
        {"recommendation without a runtime profile",
         general([](auto& m) {
             m.memoryRecommendation = derivedRecommendation();
             // Without a profile there is nothing to derive from, so the otherwise correct figures
             // cannot be confirmed and are refused.
             m.runtimeProfile.reset();
         }),
         generalFails(C::invalidMemoryRecommendation)},
        {"recommendation over a profile that cannot be derived",
         general([](auto& m) {
             m.memoryRecommendation = derivedRecommendation();
             // Adding any allowance to the largest 64-bit value overflows, so the derivation gives
             // no result and no recommendation can match it.
             m.runtimeProfile->requiredBytes = std::numeric_limits<std::uint64_t>::max();
         }),
         generalFails(C::invalidMemoryRecommendation)},
        {"profile without recommendation is not checked here", general([](auto& m) { m.runtimeProfile->requiredBytes = 0; }),
         std::nullopt},
        {"positive upstream figures",
         general([](auto& m) { m.upstreamFootprintEstimate = CuratedModelUpstreamFootprintEstimate{1.5, 0.25, "Card."}; }),
         std::nullopt},
        {"NaN upstream figure",
         general([nan](auto& m) { m.upstreamFootprintEstimate = CuratedModelUpstreamFootprintEstimate{nan, 1, "Card."}; }),
         generalFails(C::invalidUpstreamFootprintEstimate)},
        {"zero repository size",
         general([](auto& m) { m.upstreamFootprintEstimate = CuratedModelUpstreamFootprintEstimate{1, 0, "Card."}; }),
         generalFails(C::invalidUpstreamFootprintEstimate)},
        {"blank upstream basis",
         general([](auto& m) { m.upstreamFootprintEstimate = CuratedModelUpstreamFootprintEstimate{1, 1, "\t"}; }),
         generalFails(C::invalidUpstreamFootprintEstimate)},
        {"https links", withLinks({{"Licence", "https://example.org/licence"}, {"Terms", "https://example.org:8443/t?x=1#a"}}),
         std::nullopt},
        {"http link", withLinks({{"Licence", "http://example.org/licence"}}), generalFails(C::invalidTermsLinks)},
        {"upper-case scheme", withLinks({{"Licence", "HTTPS://example.org/licence"}}), generalFails(C::invalidTermsLinks)},
        {"empty list", withLinks({}), generalFails(C::invalidTermsLinks)},
        {"same url twice", withLinks({{"Licence", "https://example.org/l"}, {"Terms", "https://example.org/l"}}),
         generalFails(C::invalidTermsLinks)},
        {"blank label", withLinks({{" ", "https://example.org/l"}}), generalFails(C::invalidTermsLinks)},
        {"no scheme", withLinks({{"Licence", "example.org/licence"}}), generalFails(C::invalidTermsLinks)},
        {"no host", withLinks({{"Licence", "https:licence"}}), generalFails(C::invalidTermsLinks)},
        {"space in url", withLinks({{"Licence", "https://example.org/the licence"}}), generalFails(C::invalidTermsLinks)},
        {"broken escape", withLinks({{"Licence", "https://example.org/%4"}}), generalFails(C::invalidTermsLinks)},
        {"valid reasoning contract",
         general([](auto& m) {
             // Unstructured output needs none of the optional values, so leaving them all out is
             // valid.
             m.reasoningOutputContract = KORVELReasoningOutputContract{1, KORVELReasoningOutputFormat::unstructured,
                                                                    std::nullopt, std::nullopt, std::nullopt};
         }),
         std::nullopt},
        {"invalid reasoning contract",
         general([](auto& m) {
             // The tagged format is refused when the same string is given twice.
             m.reasoningOutputContract = KORVELReasoningOutputContract{1, KORVELReasoningOutputFormat::taggedText, "<t>", "<t>",
                                                                    std::nullopt};
         }),
         generalFails(C::invalidReasoningOutputContract)},
    });
}

// Installable records need a pinned revision, a complete file list and a context window. Blocked
// records must have revision and files together or not at all, and non-commercial installation is
// open to one record only.
TEST(CuratedModelCatalogueValidation, EligibilityAndManifest) {
    using El = CuratedModel::Eligibility;
    // Written out as a literal, so a change to nonCommercialModelID fails these rows until the ID
    // is updated here as well.
    const auto nonCommercialFails = E::forModel(C::invalidInstallableRecord, "CM-Q25-3B-4B");
    auto withNonCommercial = [](std::function<void(CuratedModel&)> change) {
        return [change](CuratedModelCatalogue& c) {
            // Appended after the three fixture models, which stay valid, so an error can come only
            // from the added record.
            c.models.push_back(nonCommercialModel());
            change(c.models.back());
        };
    };
    // A revision is exactly 40 hex digits in either case. Two dots in a row are refused anywhere
    // in a path, even inside a file name such as a..b, and the statement must contain the
    // hyphenated words, in any case.
    run({
        {"upper-case 40-hex revision", general([](auto& m) { m.revision = std::string(40, 'F'); }), std::nullopt},
        {"39-character revision", general([](auto& m) { m.revision = std::string(39, 'a'); }),
         generalFails(C::invalidInstallableRecord)},
        {"41-character revision", general([](auto& m) { m.revision = std::string(41, 'a'); }),
         generalFails(C::invalidInstallableRecord)},
        {"non-hex revision", general([](auto& m) { m.revision = std::string(39, 'a') + "g"; }),
         generalFails(C::invalidInstallableRecord)},
        {"no revision", general([](auto& m) { m.revision.reset(); }), generalFails(C::invalidInstallableRecord)},
        {"no files", general([](auto& m) { m.files.clear(); }), generalFails(C::invalidInstallableRecord)},
        {"a..b in a path", general([](auto& m) { m.files[1].path = "weights/a..b.safetensors"; }),
         generalFails(C::invalidInstallableRecord)},
        {"parent component", general([](auto& m) { m.files[0].path = "../config.json"; }),
         generalFails(C::invalidInstallableRecord)},
        {"empty path", general([](auto& m) { m.files[0].path = ""; }), generalFails(C::invalidInstallableRecord)},
        {"size 0", general([](auto& m) { m.files[0].sizeBytes = 0; }), generalFails(C::invalidInstallableRecord)},
        {"63-hex digest", general([](auto& m) { m.files[0].sha256 = std::string(63, 'a'); }),
         generalFails(C::invalidInstallableRecord)},
        {"no context window", general([](auto& m) {
             m.contextWindowTokens.reset();
             // Must be cleared along with the context window: an output limit on its own breaks
             // the token rule, and that error would come first.
             m.maximumOutputTokens.reset();
         }),
         generalFails(C::invalidInstallableRecord)},
        {"internal candidate", general([](auto& m) { m.eligibility = El::installableInternalCandidate; }), std::nullopt},
        {"other record as non-commercial",
         general([](auto& m) {
             // Eligibility, role and statement all match what the permitted record has, so the ID
             // alone causes the refusal.
             m.eligibility = El::installableNonCommercialInternalCandidate;
             m.role = CuratedModel::Role::alternativeGeneral;
             m.commercialUse = "Non-commercial only.";
         }),
         generalFails(C::invalidInstallableRecord)},
        {"non-commercial record", withNonCommercial([](auto&) {}), std::nullopt},
        {"non-commercial record in capitals", withNonCommercial([](auto& m) { m.commercialUse = "NON-COMMERCIAL USE ONLY"; }),
         std::nullopt},
        {"non-commercial record marked installable", withNonCommercial([](auto& m) { m.eligibility = El::installableCandidate; }),
         nonCommercialFails},
        {"non-commercial record with another role",
         withNonCommercial([](auto& m) { m.role = CuratedModel::Role::general; }), nonCommercialFails},
        {"non-commercial record without the statement",
         withNonCommercial([](auto& m) { m.commercialUse = "Noncommercial use only."; }), nonCommercialFails},
        {"non-commercial record without a manifest", withNonCommercial([](auto& m) { m.files.clear(); }),
         nonCommercialFails},
        {"blocked with neither revision nor files", [](auto&) {}, std::nullopt},
        {"blocked with a revision and no files", blocked([](auto& m) { m.revision = std::string(40, 'a'); }),
         E::forModel(C::invalidBlockedRecord, "CM-BLOCKED-1")},
        {"blocked with files and no revision",
         blocked([](auto& m) { m.files = {{"config.json", 10, std::string(64, 'a')}}; }),
         E::forModel(C::invalidBlockedRecord, "CM-BLOCKED-1")},
        {"blocked with a valid manifest",
         blocked([](auto& m) {
             // The two rows before this one supply only the revision or only the files and fail;
             // both together pass, and the model remains blocked.
             m.revision = std::string(40, 'a');
             m.files = {{"config.json", 10, std::string(64, 'a')}};
         }),
         std::nullopt},
    });
}

// The statement search must not follow the process or ICU default locale: Turkish lower-cases
// "I" to dotless "ı", which would hide "NON-COMMERCIAL" and let the record through as commercial.
TEST(CuratedModelCatalogueValidation, NonCommercialSearchIgnoresTheLocale) {
    UErrorCode status = U_ZERO_ERROR;
    // Holds a copy of the current default, needed at the end because the ICU default applies to
    // the whole process.
    const icu::Locale previousICU = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Copied into a string at once, since the buffer returned by setlocale may be overwritten by
    // the next call.
    const std::string previousC = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "tr_TR.UTF-8");  // may be missing; the ICU default is the part that bites

    icu::UnicodeString localeLowered("NON-COMMERCIAL");
    localeLowered.toLower();
    EXPECT_NE(localeLowered, icu::UnicodeString("non-commercial")) << "the Turkish default did not take effect";

    struct Statement {
        const char* text;
        bool found;
    };
    const Statement statements[] = {
        {"NON-COMMERCIAL", true},
        {"For Non-Commercial research", true},
        {"non-commercial", true},
        {"NON-COMMERC\u0130AL", false},  // a dotted capital I is another letter
        {"NONCOMMERCIAL", false},
        {"Commercial use permitted", false},
    };
    for (const auto& s : statements) EXPECT_EQ(statesNonCommercialUse(s.text), s.found) << s.text;

    // Runs the same capitals through validate(), which needs the statement to be found before it
    // accepts this record as installable.
    auto catalogue = fixtureCatalogue();
    catalogue.models.push_back(nonCommercialModel());
    catalogue.models.back().commercialUse = "NON-COMMERCIAL";
    EXPECT_EQ(failureOf(catalogue), std::nullopt);

    // Both settings outlive the test, so leaving them Turkish could change the results of tests
    // that run later in the process.
    std::setlocale(LC_ALL, previousC.c_str());
    icu::Locale::setDefault(previousICU, status);
}
