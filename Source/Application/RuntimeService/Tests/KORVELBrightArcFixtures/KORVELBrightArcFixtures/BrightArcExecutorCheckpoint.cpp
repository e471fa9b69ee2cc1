/*
 * Builds a small checkpoint once per pair of zero-head flag and seed, then writes a copy of it
 * into a folder beside the tokenizer files. The context length goes into the copy first, because
 * both the files and the returned pin's digest are taken from that edited configuration.
 */
#include "KORVELBrightArcFixtures/BrightArcExecutorCheckpoint.h"

#include <map>
#include <mutex>

#include "KORVELArray/Creation.h"
#include "KORVELBrightArcFixtures/BrightArcCheckpoint.h"
#include "KORVELBrightArcFixtures/BrightArcTokenizer.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel::brightarc::fixtures {

namespace {

const BrightArcCheckpoint& checkpointFor(const BrightArcExecutorCheckpointOptions& options) {
    static std::mutex mutex;
    static std::map<std::pair<bool, std::uint32_t>, BrightArcCheckpoint> made;
    const std::lock_guard lock(mutex);
    // The tensors do not depend on the context; only config.json does.
    const auto key = std::make_pair(options.zeroHead, options.seed);
    if (const auto found = made.find(key); found != made.end()) return found->second;
    BrightArcCheckpointOptions checkpointOptions = tinyCheckpointOptions(options.seed);
    checkpointOptions.vision = runtimeVision();
    BrightArcCheckpoint checkpoint = makeBrightArcCheckpoint(runtimeTextConfigurationJSON(262144), checkpointOptions);
    if (options.zeroHead) {
        for (auto& [name, file] : checkpoint.weightMap) {
            if (name.rfind("language_model.lm_head.", 0) != 0) continue;
            // Zeros of the same shape and dtype change the values but leave the checkpoint's
            // layout and index as they were.
            mx::Array& tensor = checkpoint.files.at(file).at(name);
            tensor = mx::zeros(tensor.shape(), tensor.dtype());
        }
    }
    // A std::map does not move its elements, so the reference stays valid after the lock is
    // released and other keys are added.
    return made.emplace(key, std::move(checkpoint)).first->second;
}

}  // namespace

BrightArcPinnedModel writeBrightArcExecutorCheckpoint(const std::filesystem::path& folder, const BrightArcExecutorCheckpointOptions& options) {
    // A copy, since the next line edits the configuration and the cached checkpoint also serves
    // other context lengths.
    BrightArcCheckpoint checkpoint = checkpointFor(options);
    checkpoint.configuration["text_config"]["max_position_embeddings"] = options.contextTokens;
    writeBrightArcCheckpoint(folder, checkpoint, false);
    writeBrightArcTokenizer(folder);
    BrightArcPinnedModel pin = runtimePinFor(checkpoint.configuration);
    pin.revision = executorFixtureRevision;
    pin.configurationSHA256 = SHA256::hex(checkpoint.configuration.dump());
    pin.requiredContextTokens = options.contextTokens;
    return pin;
}

}  // namespace korvel::brightarc::fixtures
