/*
 * Gives the adapter's tests a complete small checkpoint on disk together with the pin that
 * approves it. Building a TinyCheckpoint derives the configuration from the pin, writes the files,
 * then stores the digest of the written configuration in the pin. Loading reads that file back,
 * has it verified against a pin, builds the model and fills it with the folder's weights. The pin
 * can be swapped for an altered one, which is how tests provoke a refusal while the files stay the
 * same.
 */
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
#include "KORVELModelFixtures/NemotronPinFixtures.h"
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

inline nlohmann::json approvedConfiguration(const NemotronPinnedModel& pin) { return models::fixtures::approvedNemotronConfiguration(pin); }

// The digest is the written config.json's (see `TinyCheckpoint`).
inline NemotronPinnedModel tinyPin() { return models::fixtures::tinyNemotronPin(); }

// A written tiny checkpoint of the approved form and the pin that approves it.
struct TinyCheckpoint {
    korvel::test::TemporaryFolder folder;
    // Has to stay above the configuration: members are initialised in the order of declaration,
    // and the configuration is computed from the pin.
    NemotronPinnedModel pin = tinyPin();
    nlohmann::json configuration = approvedConfiguration(pin);
    mx::ParameterMap tensors;

    explicit TinyCheckpoint(const models::fixtures::CheckpointOptions& given = {}, bool withTokenizer = false) {
        models::fixtures::CheckpointOptions options = given;
        if (withTokenizer) {
            models::fixtures::setPinnedVocabulary(pin, models::fixtures::qwen3FixtureVocabularySize);
            // The vocabulary size has just changed in the pin, so the configuration built by the
            // member initialiser is out of date and has to be made again.
            configuration = approvedConfiguration(pin);
        } else {
            // Without a tokenizer folder the checkpoint needs no fixtures on the machine.
            options.tokenizerFolder = std::filesystem::path();
        }
        // Copied before the option is overwritten below, and captured by value. The caller's edit
        // runs after the shaping, so it sees tensors in their Nemotron shapes and its changes are
        // not undone.
        const auto edit = given.editTensors;
        options.editTensors = [edit](mx::ParameterMap& tensors) {
            models::fixtures::shapeNemotronHWeights(tensors);
            if (edit) edit(tensors);
        };
        tensors = models::fixtures::writeCheckpoint(folder.path(), configuration, options);
        // Must follow the writing: the digest is taken over the bytes of config.json as they lie
        // on disk, the same bytes that `load` hands to the verification.
        pin.configurationSHA256 = SHA256::hex(bytes());
    }

    std::string bytes() const { return korvel::test::readFile(folder / "config.json"); }

    // The adapter's model built by the creator's steps and filled by the library's weight loading.
    std::shared_ptr<KORVELNemotronLightningModel> load(const NemotronPinnedModel& with) const {
        // Just the pin comes from the caller; the bytes, the folder and the configuration remain
        // this checkpoint's own. Passing a changed copy of the pin therefore tests the pin against
        // unchanged files.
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
    // Waiting in the return statement finishes the task before this local pool is destroyed.
    ThreadPool pool(1);
    return start(pool, KORVELNemotronLightningCompatibility::makeFactory(repository, revision, pin)).wait();
}

}  // namespace korvel::adapters::test
