#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "KORVELModelAdapters/KORVELNemotronLightningCompatibility.h"
#include "KORVELModelAdapters/KORVELNemotronLightningModel.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModelFixtures/NemotronHFixtures.h"
#include "KORVELModels/CheckpointLoader.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::adapters::test {

using CompatibilityError = KORVELNemotronLightningCompatibility::CompatibilityError;

// Skips the calling test in a developer build without the tokenizer fixtures.
#define KORVEL_REQUIRE_TOKENIZER_FIXTURES()                                                        \
    do {                                                                                          \
        if (!::korvel::models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder"; \
    } while (false)

// A config.json that holds exactly what `pin` approves, its layers listed word by word.
inline nlohmann::json approvedConfiguration(const NemotronPinnedModel& pin) {
    nlohmann::json c = nlohmann::json::object();
    for (const auto& [key, value] : pin.integers) c[key] = value;
    for (const auto& [key, value] : pin.booleans) c[key] = value;
    for (const auto& [key, value] : pin.texts) c[key] = value;
    c["architectures"] = pin.architectures;
    c["layer_norm_epsilon"] = pin.layerNormEpsilon;
    c["routed_scaling_factor"] = pin.routedScalingFactor;
    c["moe_latent_size"] = nullptr;
    c["sliding_window"] = nullptr;
    const nlohmann::json quantization = {{"group_size", pin.quantizationGroupSize}, {"bits", pin.quantizationBits}, {"mode", pin.quantizationMode}};
    c["quantization"] = quantization;
    c["quantization_config"] = quantization;
    nlohmann::json blocks = nlohmann::json::array();
    for (const char layer : pin.layerPattern) {
        blocks.push_back(layer == 'M' ? "mamba" : layer == '*' ? "attention" : layer == 'E' ? "moe" : "mlp");
    }
    c["layers_block_type"] = blocks;
    return c;
}

// The production pin's values scaled down to the tiny network "M*EM*E-M" of the fixtures, with a
// revision; the digest is the written config.json's (see `TinyCheckpoint`).
inline NemotronPinnedModel tinyPin() {
    NemotronPinnedModel pin = NemotronPinnedModel::production();
    const nlohmann::json tiny = models::fixtures::nemotronHTinyConfiguration();
    for (auto& [key, value] : pin.integers) {
        if (tiny.contains(key)) value = tiny[key].get<std::int64_t>();
    }
    for (auto& [key, value] : pin.integers) {
        if (key == "num_hidden_layers") value = 8;
        if (key == "max_position_embeddings") value = 4096;
    }
    pin.revision = "0123456789abcdef0123456789abcdef01234567";
    pin.layerPattern = "M*EM*E-M";
    pin.projectionLayerIndices = {0, 3, 7};
    pin.projectionMambaCount = 3;
    pin.projectionOutputDimensions = 128;
    pin.projectionInputDimensions = 64;
    return pin;
}

// A written tiny checkpoint of the approved form and the pin that approves it.
struct TinyCheckpoint {
    korvel::test::TemporaryFolder folder;
    NemotronPinnedModel pin = tinyPin();
    nlohmann::json configuration = approvedConfiguration(pin);
    mx::ParameterMap tensors;

    explicit TinyCheckpoint(const models::fixtures::CheckpointOptions& given = {}, bool withTokenizer = false) {
        models::fixtures::CheckpointOptions options = given;
        if (!withTokenizer) options.tokenizerFolder = std::filesystem::path();
        const auto edit = given.editTensors;
        options.editTensors = [edit](mx::ParameterMap& tensors) {
            models::fixtures::shapeNemotronHWeights(tensors);
            if (edit) edit(tensors);
        };
        tensors = models::fixtures::writeCheckpoint(folder.path(), configuration, options);
        pin.configurationSHA256 = SHA256::hex(bytes());
    }

    std::string bytes() const { return korvel::test::readFile(folder / "config.json"); }

    // The adapter's model built by the creator's steps and filled by the library's weight loading.
    std::shared_ptr<KORVELNemotronLightningModel> load(const NemotronPinnedModel& with) const {
        auto model = std::make_shared<KORVELNemotronLightningModel>(KORVELNemotronLightningCompatibility::verifiedConfiguration(bytes(), with),
                                                                    KORVELNemotronLightningModel::ProjectionLayout::of(with));
        models::loadWeights(*model, folder.path(), configuration);
        return model;
    }
    std::shared_ptr<KORVELNemotronLightningModel> load() const { return load(pin); }
};

// The factory's task run to its end on a pool of its own.
inline std::shared_ptr<models::LLMModelFactory> makeFactory(const std::string& repository, const std::string& revision,
                                                           const NemotronPinnedModel& pin) {
    ThreadPool pool(1);
    return start(pool, KORVELNemotronLightningCompatibility::makeFactory(repository, revision, pin)).wait();
}

}  // namespace korvel::adapters::test
