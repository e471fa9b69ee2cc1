/*
 * Builds the engine's errors and turns each case into its English sentence. The case alone selects
 * the text, except for the unsupported input kind, whose word is set by the factory and inserted
 * when the description is asked for. Nothing is formatted or stored before that call.
 */
#include "KORVELRuntimeEngine/EngineError.h"

#include <cassert>

namespace korvel::runtime {

// Leaves the word unset, which is why the one case that needs it is asserted against. The
// assertion exists only in builds without NDEBUG.
EngineError::EngineError(Case kind) : case_(kind) {
    assert(kind != Case::unsupportedInputModality && "unsupportedInputModality needs its word");
}

// Goes through the private two-argument constructor, which has no such assertion. "audio" gives
// "cannot process audio input".
EngineError EngineError::unsupportedInputModality(std::string modality) {
    return EngineError(Case::unsupportedInputModality, std::move(modality));
}

std::string EngineError::description() const {
    // There is no default label, so compilers that check enum switches can point out a newly added
    // case that has no text here.
    switch (case_) {
    case Case::unsupportedInputModality:
        // `value_or` keeps an absent word from throwing while an error is being described.
        return "The selected Local model cannot process " + modality_.value_or("") +
               " input through KORVEL's verified MLX path.";
    case Case::unsupportedModelIdentity:
        return "The requested model is not an approved KORVEL runtime model.";
    case Case::installationRecordMissing:
        return "The model installation record is missing.";
    case Case::installationRecordInvalid:
        return "The model installation record is invalid.";
    case Case::revisionMismatch:
        return "The installed model revision does not match the approved revision.";
    case Case::modelNotLoaded:
        return "No model is loaded.";
    case Case::modelIdentityRequired:
        return "An exact model identity is required because more than one model is warm.";
    case Case::generationAlreadyActive:
        return "The selected model is already serving a generation request.";
    case Case::requestMemoryProfileUnavailable:
        return "The selected model configuration cannot produce a safe request-memory profile.";
    case Case::completionMetadataMissing:
        return "The Local runtime completed without authoritative generation metadata.";
    case Case::repetitiveOutputDetected:
        // Adjacent literals join with nothing between them, so the space before the closing quote
        // separates the words.
        return "KORVEL stopped this response because the Local model entered a repetitive output loop. The partial "
               "response was preserved.";
    case Case::incrementalMemoryUnavailable:
        return "KORVEL stopped further generation because additional memory could not be reserved safely. The partial "
               "response was preserved.";
    case Case::allocatorConfigurationInvalid:
        return "KORVEL could not establish a safe MLX worker-memory limit.";
    case Case::invalidMediaReference:
        return "A managed media reference was invalid or escaped the selected Session's attachment store.";
    case Case::mediaIntegrityMismatch:
        return "A managed media file no longer matches the size or SHA-256 recorded during import.";
    case Case::modelContextExceeded:
        return "The prompt and reserved output exceed the selected model's context window. Shorten the input or "
               "reduce the output limit.";
    case Case::modelFilesChanged:
        // The apostrophe in "model’s" is typographic, so this text, unlike the others, is not
        // plain ASCII.
        return "The Local model’s files changed on disk after it was loaded, so KORVEL unloaded it. Load the model again "
               "to continue.";
    }
    // Reached only when the stored value matches no label above; the result is then an empty
    // string.
    return {};
}

}  // namespace korvel::runtime
