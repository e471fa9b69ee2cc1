/*
 * Pins down how curated model records travel between JSON and C++ and how their derived values are
 * resolved. Fixture models are encoded, altered as JSON and decoded again, so a decoding case
 * starts from a working record. The last test feeds whole texts to the loader, where parsing,
 * decoding and validation run in that order and fail with separate error types. Decoding accepts a
 * model that validation then refuses, so the two steps are checked apart.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Catalogue/CuratedModelFixtures.h"
#include "KORVELCore/Foundation/CanonicalJSON.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Fills in optional fields, so that one dropped by the encoder or the decoder shows up as an
// inequality. The model from installableModel must already have a runtime profile, since its
// fields are set through it.
CuratedModel fullyPopulatedModel() {
    auto model = installableModel("CM-FULL-1");
    model.architectureSummary = "Dense decoder.";
    model.recommendationSummary = "Everyday writing.";
    model.maximumOutputTokensIsEstimated = false;
    model.termsLinks = std::vector<CuratedModelTermsLink>{{"Licence", "https://example.org/licence"}};
    model.runtimeProfile->measurementState = CuratedModelRuntimeProfile::MeasurementState::measured;
    model.runtimeProfile->observedLoadedIdleBytes = 2 * GiB;
    model.runtimeProfile->observedLoadedIdleEvidenceID = "KORVEL-IDLE-3";
    model.runtimeProfile->transientRequestAllowanceBytes = 512 * MiB;
    // A stated zero must come back from the round trip as zero.
    model.runtimeProfile->recommendationRequestReservationBytes = 0;
    model.memoryRecommendation = CuratedModelMemoryRecommendation{8, 4, 3 * GiB, "Measured on the reference machine."};
    model.upstreamFootprintEstimate = CuratedModelUpstreamFootprintEstimate{2.5, 1.75, "Publisher's model card."};
    model.inputModalities = std::vector{KORVELModelInputModality::text, KORVELModelInputModality::image};
    model.reasoningOutputContract =
        KORVELReasoningOutputContract{1, KORVELReasoningOutputFormat::taggedText, "<think>", "</think>", std::nullopt};
    return model;
}

// Builds a fresh document on each call, so a case may change it without affecting the next one.
JSON modelJSON() { return toJSON(installableModel("CM-JSON-1")); }

}  // namespace

TEST(CuratedModelRecords, RoundTripsAndLeavesAbsentOptionalsOut) {
    const auto full = fullyPopulatedModel();
    EXPECT_EQ(decodeJSON<CuratedModel>(toJSON(full)), full);
    // Equal values must hash alike, as the unordered containers require; otherwise a decoded copy
    // would not be found under its equal.
    EXPECT_EQ(std::hash<CuratedModel>{}(decodeJSON<CuratedModel>(toJSON(full))), std::hash<CuratedModel>{}(full));

    const auto minimal = blockedModel("CM-MIN-1");
    const JSON json = toJSON(minimal);
    // An absent optional must leave no key at all. Writing it as null would fail here, since
    // contains() is true for a null value too.
    for (const char* key : {"revision", "architectureSummary", "recommendationSummary", "contextWindowTokens",
                            "maximumOutputTokens", "maximumOutputTokensIsEstimated", "termsLinks", "runtimeProfile",
                            "memoryRecommendation", "upstreamFootprintEstimate", "reasoningOutputContract"}) {
        EXPECT_FALSE(json.contains(key)) << key;
    }
    // The file list is not optional: a model without files still writes the key, with an empty
    // array.
    EXPECT_EQ(json["files"], JSON::array());
    EXPECT_EQ(decodeJSON<CuratedModel>(json), minimal);

    // Persona code still writes a model as its first four fields.
    const CuratedModel shortForm{"CM-P-1", "org/p", "P", "0123456789abcdef0123456789abcdef01234567"};
    // The fourth initialiser must land in revision, so inserting a field before it would break
    // code that uses this short form.
    EXPECT_EQ(shortForm.revision, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_FALSE(shortForm.isInstallableInBundledCatalogue());

    const auto catalogue = fixtureCatalogue();
    EXPECT_EQ(decodeJSON<CuratedModelCatalogue>(toJSON(catalogue)), catalogue);
}

TEST(CuratedModelRecords, DecodingRules) {
    // The change is a plain function pointer, so the lambdas cannot capture and work only on the
    // JSON they are given.
    struct Case {
        const char* name;
        void (*change)(JSON&);
        bool decodes;
    };
    // Integers are judged by value, not by how they are written: 812.0 passes and 812.5 fails.
    // 18446744073709551616.0 is exactly 2^64, one above the largest unsigned 64-bit value, and
    // must be refused instead of wrapping to 0. Null is accepted for an optional field but not for
    // the required role. Unknown keys are ignored at the root, in a file and in the runtime
    // profile.
    const Case cases[] = {
        {"fractional sizeBytes", [](JSON& j) { j["files"][0]["sizeBytes"] = 812.5; }, false},
        {"integral float sizeBytes", [](JSON& j) { j["files"][0]["sizeBytes"] = 812.0; }, true},
        {"negative requiredBytes", [](JSON& j) { j["runtimeProfile"]["requiredBytes"] = -1; }, false},
        {"requiredBytes above 2^64-1", [](JSON& j) { j["runtimeProfile"]["requiredBytes"] = 18446744073709551616.0; }, false},
        {"missing publisher", [](JSON& j) { j.erase("publisher"); }, false},
        {"null role", [](JSON& j) { j["role"] = nullptr; }, false},
        {"unknown role", [](JSON& j) { j["role"] = "fallback"; }, false},
        {"unknown eligibility", [](JSON& j) { j["eligibility"] = "installable"; }, false},
        {"unknown modality", [](JSON& j) { j["inputModalities"] = {"text", "smell"}; }, false},
        {"missing protectsFallback", [](JSON& j) { j["runtimeProfile"].erase("protectsFallback"); }, false},
        {"string context window", [](JSON& j) { j["contextWindowTokens"] = "8192"; }, false},
        {"null optional", [](JSON& j) { j["maximumOutputTokensIsEstimated"] = nullptr; }, true},
        {"unknown keys at every level",
         [](JSON& j) {
             j["futureField"] = {{"nested", true}};
             j["files"][0]["mode"] = "0644";
             j["runtimeProfile"]["device"] = "reference";
         },
         true},
    };
    for (const auto& c : cases) {
        JSON json = modelJSON();
        c.change(json);
        if (c.decodes) {
            EXPECT_NO_THROW(decodeJSON<CuratedModel>(json)) << c.name;
        } else {
            // Only DecodingError counts, so an exception of another type coming out of the decoder
            // fails the case.
            EXPECT_THROW(decodeJSON<CuratedModel>(json), DecodingError) << c.name;
        }
    }

    // The table shows only that null decodes; this shows that it reads as absent and not as false.
    JSON withNullEstimate = modelJSON();
    withNullEstimate["maximumOutputTokensIsEstimated"] = nullptr;
    EXPECT_EQ(decodeJSON<CuratedModel>(withNullEstimate).maximumOutputTokensIsEstimated, std::nullopt);

    // A missing list and an empty one both resolve to text plus document. That fallback does not
    // make the record valid: validate() still refuses the model whose list is missing.
    JSON withoutModalities = modelJSON();
    withoutModalities.erase("inputModalities");
    const auto model = decodeJSON<CuratedModel>(withoutModalities);
    const std::set<KORVELModelInputModality> textAndDocuments{KORVELModelInputModality::text,
                                                              KORVELModelInputModality::document};
    EXPECT_EQ(model.supportedInputModalities(), textAndDocuments);
    CuratedModel emptyList = model;
    emptyList.inputModalities = std::vector<KORVELModelInputModality>{};
    EXPECT_EQ(emptyList.supportedInputModalities(), textAndDocuments);
    try {
        catalogueOf({model}).validate();
        // Reached only when validate() returns normally; without it a missing exception would go
        // unnoticed.
        ADD_FAILURE() << "a model without input modalities validated";
    } catch (const CuratedModelCatalogueError& error) {
        EXPECT_EQ(error, CuratedModelCatalogueError::forModel(CuratedModelCatalogueError::Case::invalidInputModalities,
                                                              "CM-JSON-1"));
    }
}

TEST(CuratedModelRecords, RuntimeProfileResolution) {
    using State = CuratedModelRuntimeProfile::MeasurementState;
    struct Case {
        std::string evidenceID;
        std::optional<State> stated;
        State expected;
    };
    // A stated state wins over the evidence identifier in both directions. With none stated,
    // KORVEL-PROVISIONAL-1 gives provisional, while the lower-case form and the one with a leading
    // space give measured, so the match neither folds case nor trims.
    const Case cases[] = {
        {"KORVEL-PROVISIONAL-1", std::nullopt, State::provisional},
        {"korvel-provisional-1", std::nullopt, State::measured},
        {" KORVEL-PROVISIONAL-1", std::nullopt, State::measured},
        {"KORVEL-PROVISIONAL-1", State::measured, State::measured},
        {"KORVEL-BENCH-7", State::provisional, State::provisional},
    };
    for (const auto& c : cases) {
        auto profile = profileOf(GiB);
        profile.evidenceID = c.evidenceID;
        profile.measurementState = c.stated;
        EXPECT_EQ(profile.resolvedMeasurementState(), c.expected) << c.evidenceID;
    }

    auto profile = profileOf(GiB);
    // 2147483648 is 2 * 1024^3, or 2 GiB, although the profile was made with 1 GiB. An explicit
    // zero set afterwards stays zero and is not mistaken for an unset value.
    EXPECT_EQ(profile.resolvedTransientRequestAllowanceBytes(), 2147483648ULL);
    profile.transientRequestAllowanceBytes = 0;
    EXPECT_EQ(profile.resolvedTransientRequestAllowanceBytes(), 0U);
}

TEST(CuratedModelRecords, LoaderDecodesThenValidates) {
    const std::string valid = canonicalJSONText(toJSON(fixtureCatalogue()));
    EXPECT_EQ(CuratedModelCatalogueLoader::decode(valid), fixtureCatalogue());

    // Cut-off text and a repeated key fail in the reader, before any record is built. Well-formed
    // JSON of the wrong type, or without acknowledgementVersion, gets past the reader and fails in
    // decoding.
    EXPECT_THROW(CuratedModelCatalogueLoader::decode("{\"schemaVersion\": 1,"), JSONReaderError);
    EXPECT_THROW(CuratedModelCatalogueLoader::decode(R"({"schemaVersion":1,"schemaVersion":1,"acknowledgementVersion":"a","models":[]})"),
                 JSONReaderError);
    EXPECT_THROW(CuratedModelCatalogueLoader::decode("[]"), DecodingError);
    EXPECT_THROW(CuratedModelCatalogueLoader::decode(R"({"schemaVersion":1,"models":[]})"), DecodingError);

    JSON unsupported = toJSON(fixtureCatalogue());
    // The number 2 is a proper integer, so the document still decodes and is refused only by the
    // validation that follows.
    unsupported["schemaVersion"] = 2;
    try {
        CuratedModelCatalogueLoader::decode(unsupported.dump());
        ADD_FAILURE() << "schema 2 loaded";
    } catch (const CuratedModelCatalogueError& error) {
        EXPECT_EQ(error, CuratedModelCatalogueError::unsupportedSchema());
        // The text is compared exactly, including the curly apostrophe and the error number, so a
        // change to either breaks this test.
        EXPECT_EQ(error.description(),
                  "The operation couldn’t be completed. (KORVELCore.CuratedModelCatalogueError error 9.)");
    }
}
