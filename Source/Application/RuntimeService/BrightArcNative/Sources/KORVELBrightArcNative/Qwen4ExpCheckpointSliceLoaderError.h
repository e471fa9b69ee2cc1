#pragma once

// The error of the BrightArc checkpoint loaders (per layer, global, n-gram storage).

#include <cstdint>
#include <filesystem>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

class Qwen4ExpCheckpointSliceLoaderError final : public Error {
public:
    enum class Case { invalidIndex, unsupportedLayer, missingTensor, duplicateTensor };

    static Qwen4ExpCheckpointSliceLoaderError invalidIndex(std::filesystem::path file);
    static Qwen4ExpCheckpointSliceLoaderError unsupportedLayer(std::int64_t layer);
    // The checkpoint key that the selected shard lacks.
    static Qwen4ExpCheckpointSliceLoaderError missingTensor(std::string key);
    // The parameter that two checkpoint keys reach.
    static Qwen4ExpCheckpointSliceLoaderError duplicateTensor(std::string parameter);

    std::string description() const override;
    Case kind() const { return case_; }

    friend bool operator==(const Qwen4ExpCheckpointSliceLoaderError& a, const Qwen4ExpCheckpointSliceLoaderError& b) {
        return a.case_ == b.case_ && a.file_ == b.file_ && a.text_ == b.text_ && a.layer_ == b.layer_;
    }

private:
    explicit Qwen4ExpCheckpointSliceLoaderError(Case kind) : case_(kind) {}

    Case case_;
    std::filesystem::path file_;
    std::string text_;
    std::int64_t layer_ = 0;
};

}  // namespace korvel::brightarc
