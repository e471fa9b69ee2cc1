#pragma once

#include <optional>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel::runtime {

// The runtime engine's refusals, each with its user-facing text. The runtime service maps each
// case to a runtime error code. Only `unsupportedInputModality` carries a payload: the word for
// the input kind ("PDF", "image", "audio", "video", "pdf").
class EngineError final : public Error {
public:
    enum class Case {
        unsupportedInputModality,
        unsupportedModelIdentity,
        installationRecordMissing,
        installationRecordInvalid,
        revisionMismatch,
        modelNotLoaded,
        modelIdentityRequired,
        generationAlreadyActive,
        requestMemoryProfileUnavailable,
        completionMetadataMissing,
        repetitiveOutputDetected,
        incrementalMemoryUnavailable,
        allocatorConfigurationInvalid,
        invalidMediaReference,
        mediaIntegrityMismatch,
        modelContextExceeded,
        // A weight file of the warm model no longer has the size or identity it was loaded with;
        // the model was unloaded rather than read from a changed file.
        modelFilesChanged,
    };

    // Every case but `unsupportedInputModality`, which needs its word.
    explicit EngineError(Case kind);
    static EngineError unsupportedInputModality(std::string modality);

    Case kind() const { return case_; }
    const std::optional<std::string>& modality() const { return modality_; }
    std::string description() const override;

    friend bool operator==(const EngineError& a, const EngineError& b) {
        return a.case_ == b.case_ && a.modality_ == b.modality_;
    }

private:
    EngineError(Case kind, std::optional<std::string> modality) : case_(kind), modality_(std::move(modality)) {}

    Case case_;
    std::optional<std::string> modality_;
};

}  // namespace korvel::runtime
