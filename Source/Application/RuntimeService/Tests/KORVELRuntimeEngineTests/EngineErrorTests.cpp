/*
 * Pins the wording and the equality of EngineError. One test walks a table of errors and expected
 * texts and checks both ways of reading each text; the other compares errors that differ in their
 * modality word or in their case.
 */
#include <gtest/gtest.h>

#include "KORVELRuntimeEngine/EngineError.h"

namespace korvel::runtime {
namespace {

using Case = EngineError::Case;

TEST(EngineError, EveryCaseReadsItsText) {
    // The views point at string literals, which outlive the table.
    struct Row {
        EngineError error;
        std::string_view text;
    };
    // The loop below visits these rows and nothing else, so a new case is checked only after it
    // gets a row. Texts are compared byte for byte, punctuation included: the last row has a
    // typographic apostrophe where other rows use the ASCII one, and swapping either fails the
    // test. The modality factory has two rows to show that its word goes into the sentence
    // unchanged.
    const Row rows[] = {
        {EngineError::unsupportedInputModality("PDF"),
         "The selected Local model cannot process PDF input through KORVEL's verified MLX path."},
        {EngineError::unsupportedInputModality("image"),
         "The selected Local model cannot process image input through KORVEL's verified MLX path."},
        {EngineError(Case::unsupportedModelIdentity), "The requested model is not an approved KORVEL runtime model."},
        {EngineError(Case::installationRecordMissing), "The model installation record is missing."},
        {EngineError(Case::installationRecordInvalid), "The model installation record is invalid."},
        {EngineError(Case::revisionMismatch), "The installed model revision does not match the approved revision."},
        {EngineError(Case::modelNotLoaded), "No model is loaded."},
        {EngineError(Case::modelIdentityRequired),
         "An exact model identity is required because more than one model is warm."},
        {EngineError(Case::generationAlreadyActive), "The selected model is already serving a generation request."},
        {EngineError(Case::requestMemoryProfileUnavailable),
         "The selected model configuration cannot produce a safe request-memory profile."},
        {EngineError(Case::completionMetadataMissing),
         "The Local runtime completed without authoritative generation metadata."},
        {EngineError(Case::repetitiveOutputDetected),
         "KORVEL stopped this response because the Local model entered a repetitive output loop. The partial response "
         "was preserved."},
        {EngineError(Case::incrementalMemoryUnavailable),
         "KORVEL stopped further generation because additional memory could not be reserved safely. The partial "
         "response was preserved."},
        {EngineError(Case::allocatorConfigurationInvalid), "KORVEL could not establish a safe MLX worker-memory limit."},
        {EngineError(Case::invalidMediaReference),
         "A managed media reference was invalid or escaped the selected Session's attachment store."},
        {EngineError(Case::mediaIntegrityMismatch),
         "A managed media file no longer matches the size or SHA-256 recorded during import."},
        {EngineError(Case::modelContextExceeded),
         "The prompt and reserved output exceed the selected model's context window. Shorten the input or reduce the "
         "output limit."},
        {EngineError(Case::modelFilesChanged),
         "The Local model’s files changed on disk after it was loaded, so KORVEL unloaded it. Load the model again to "
         "continue."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.description(), row.text);
        // EXPECT_STREQ needs a null-terminated pointer, which a string_view does not promise; the
        // temporary string lasts until the comparison is done.
        EXPECT_STREQ(row.error.what(), std::string(row.text).c_str());
    }
}

TEST(EngineError, EqualityIncludesTheModalityWord) {
    EXPECT_EQ(EngineError::unsupportedInputModality("audio"), EngineError::unsupportedInputModality("audio"));
    // Both come from the same factory, so only the word can tell them apart.
    EXPECT_NE(EngineError::unsupportedInputModality("audio"), EngineError::unsupportedInputModality("video"));
    // No word is given here, so the case alone makes the difference.
    EXPECT_NE(EngineError(Case::modelNotLoaded), EngineError(Case::revisionMismatch));
}

}  // namespace
}  // namespace korvel::runtime
