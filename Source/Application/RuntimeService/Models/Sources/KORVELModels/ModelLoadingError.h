#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel::models {

// Why a model folder could not be loaded. A parameter update that does not fit the model (a
// missing, unused or mis-shaped tensor) throws mx::ModuleUpdateError instead, and a folder's
// safetensors files that fail validation throw mx::SafetensorsError.
class ModelLoadingError final : public Error {
public:
    enum class Kind {
        // A required model file is absent or cannot be read; `subject` names it.
        fileUnreadable,
        // A model file is larger than its bound; `subject` names it.
        fileTooLarge,
        // The safetensors headers of all weight files together are larger than their bound;
        // `detail` is the bound.
        headersTooLarge,
        // A model file does not hold what it must; `subject` names it, `detail` says what.
        invalidFile,
        // No creator is registered for the "model_type"; `subject` is the type.
        unsupportedModelType,
        // The folder holds no *.safetensors file.
        noWeights,
        // The weight index names a shard the folder lacks; `subject` is the shard's name.
        missingShard,
        // A tensor key occurs in two weight files; `subject` is the key.
        duplicateTensor,
        // A module's quantisation does not fit its tensors or its width; `subject` is the
        // module's path, `detail` says what.
        quantizationMismatch,
        // A checkpoint tensor cannot be put in place (two tensors would load under one key);
        // `subject` is the key, `detail` says why.
        invalidTensor,
    };

    ModelLoadingError(Kind kind, std::string subject = {}, std::string detail = {})
        : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    const std::string& subject() const { return subject_; }
    const std::string& detail() const { return detail_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string subject_;
    std::string detail_;
};

}  // namespace korvel::models
