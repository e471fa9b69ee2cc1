/*
 * Joins the text decoder to its optional media embeddings and runs prompts through both.
 * Checkpoint keys are first rewritten to the names of the module tree, and `update` then stores
 * the values and has the decoder resolve them. A text prompt is forwarded window by window up to a
 * remainder that goes back to the caller. A prompt with media is turned into embedding rows, its
 * soft tokens written over the placeholder rows, and forwarded to the end along with its token
 * ids.
 */
#include "KORVELModels/Gemma4Model.h"

#include <algorithm>

#include "KORVELArray/Ops.h"
#include "KORVELModels/Gemma4Masks.h"
#include "KORVELModels/Gemma4MediaEmbedding.h"
#include "KORVELModels/Gemma4MessageGenerator.h"
#include "KORVELModels/Gemma4VisionTower.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::models {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Audio is left out on purpose of the block ids: audio placeholders form no block and never
// lengthen a prefill window. With neither an image nor a video id the list is empty.
std::vector<std::int32_t> blockTokens(const Gemma4Configuration& c) {
    std::vector<std::int32_t> ids;
    if (c.tokens.image) ids.push_back(*c.tokens.image);
    if (c.tokens.video) ids.push_back(*c.tokens.video);
    return ids;
}

// Positions [begin, end) of the last axis.
mx::Array lastAxisRange(const mx::Array& array, std::int64_t begin, std::int64_t end) {
    // Only the bounds of the last axis change, so [N] and [B, N] both work: for shape [2, 10] the
    // range 8 to 10 gives start {0, 8} and stop {2, 10}.
    mx::Shape start(array.shape().size(), 0);
    mx::Shape stop = array.shape();
    start.back() = begin;
    stop.back() = end;
    return mx::slice(array, start, stop);
}

// The part of `key` after "<prefix>.experts.<name>" when it names that tensor ("", ".weight",
// ".scales" or ".biases"), else nothing; `prefix` receives what comes before ".experts.".
std::optional<std::string> expertTensor(const std::string& key, const std::string& name, std::string& prefix) {
    // "a.experts.down_proj.scales" gives the prefix "a" and ".scales", and a bare
    // "a.experts.down_proj" gives ".weight". A key already under ".experts.switch_glu." does not
    // contain the marker and is left alone.
    const std::string marker = ".experts." + name;
    const std::size_t at = key.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::string suffix = key.substr(at + marker.size());
    // Refuses names that merely begin with the marker; `prefix` is written only after this test.
    if (suffix != "" && suffix != ".weight" && suffix != ".scales" && suffix != ".biases") return std::nullopt;
    prefix = key.substr(0, at);
    return suffix.empty() ? ".weight" : suffix;
}

}  // namespace

Gemma4Model::Gemma4Model(Gemma4Configuration configuration) : configuration_(std::move(configuration)) {
    // The same object is held here and registered as a child, so values loaded through the module
    // tree reach the decoder that the methods below call directly.
    languageModel_ = std::make_shared<Gemma4TextModel>(configuration_.text, blockTokens(configuration_));
    registerChild("language_model", languageModel_);
    const std::int64_t hidden = configuration_.text.hiddenSize;
    if (const auto& vision = configuration_.unifiedVision) {
        registerChild("vision_embedder",
                      std::make_shared<Gemma4VisionEmbedder>(vision->tileValues(), vision->embedDimensions, vision->positionTableSize));
        registerChild("embed_vision", std::make_shared<Gemma4EmbeddingProjection>(vision->embedDimensions, hidden, vision->rmsNormEps));
    }
    if (const auto& audio = configuration_.unifiedAudio) {
        // Audio frames go straight into the projection, so its input width is the number of
        // samples per token.
        registerChild("embed_audio", std::make_shared<Gemma4EmbeddingProjection>(audio->samplesPerToken, hidden, audio->rmsNormEps));
    }
    if (const auto& tower = configuration_.visionTower) {
        registerChild("vision_tower", std::make_shared<Gemma4VisionTower>(*tower));
        // The projection has the same name and output width in both image paths, which lets
        // `imageSoftTokens` fetch it before it asks which path the model has.
        registerChild("embed_vision", std::make_shared<Gemma4EmbeddingProjection>(tower->hiddenSize, hidden, tower->rmsNormEps));
    }
}

Gemma4Model::~Gemma4Model() = default;

std::shared_ptr<LanguageModel> Gemma4Model::create(const std::string& configurationBytes) {
    return std::make_shared<Gemma4Model>(Gemma4Configuration::decode(parseModelObject(configurationBytes, "config.json")));
}

void Gemma4Model::update(const mx::ParameterMap& values, mx::UpdateVerification verification) {
    LanguageModel::update(values, verification);
    // Must follow the base update, so that the decoder resolves the new values and not the
    // previous ones.
    languageModel_->resolve();
}

mx::ParameterMap Gemma4Model::sanitizeWeights(mx::ParameterMap weights) const {
    mx::ParameterMap sanitized;
    const auto put = [&](const std::string& key, mx::Array value) {
        // emplace keeps an existing entry, so two tensors that end up under one name throw instead
        // of one being lost, as "model.language_model.x" and "language_model.model.x" would.
        if (!sanitized.emplace(key, std::move(value)).second) {
            throw ModelLoadingError(ModelLoadingError::Kind::duplicateTensor, key);
        }
    };
    for (auto& [original, value] : weights) {
        std::string key = original;
        // The order matters: "model.language_model.layers.0" first loses its leading 6 characters,
        // and only then does "language_model." stand in front, with "model." inserted after its 15
        // characters to give "language_model.model.layers.0".
        if (startsWith(key, "model.")) key.erase(0, 6);
        if (startsWith(key, "language_model.") && !startsWith(key, "language_model.model.")) key.insert(15, "model.");
        if (startsWith(key, "lm_head.") || key.find("rotary_emb") != std::string::npos) continue;
        std::string prefix;
        if (const auto suffix = expertTensor(key, "gate_up_proj", prefix)) {
            // The rank is checked before axis 1 is read, and an odd axis 1 cannot hold two equal
            // halves.
            if (value.ndim() != 3 || value.shape(1) % 2 != 0) {
                throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "model weights",
                                        "\"" + original + "\" is not a stack of gate and up projections [E, 2F, H]");
            }
            const std::int64_t half = value.shape(1) / 2;
            const mx::Shape shape = value.shape();
            // For a shape of [8, 128, 64] the gate takes rows 0–63 of axis 1 and the up projection
            // rows 64–127. The last axis keeps whatever length it has, so weights, scales and
            // biases share this path.
            put(prefix + ".experts.switch_glu.gate_proj" + *suffix, mx::contiguous(mx::slice(value, {0, 0, 0}, {shape[0], half, shape[2]})));
            put(prefix + ".experts.switch_glu.up_proj" + *suffix, mx::contiguous(mx::slice(value, {0, half, 0}, shape)));
            continue;
        }
        if (const auto suffix = expertTensor(key, "down_proj", prefix)) {
            put(prefix + ".experts.switch_glu.down_proj" + *suffix, std::move(value));
            continue;
        }
        put(key, std::move(value));
    }
    return sanitized;
}

PrepareResult Gemma4Model::prepare(const LMInput& input, const KVCacheList& caches, std::int64_t windowSize, std::stop_token stop) const {
    // A window of zero tokens would never advance the loops below.
    if (windowSize < 1) throw ModelError("The prefill step must be at least one token.");
    const mx::Array& tokens = input.text.tokens;
    if (!tokens.valid() || (tokens.ndim() != 1 && tokens.ndim() != 2) || !mx::isInteger(tokens.dtype())) {
        throw ModelError("A model takes integer prompt tokens of shape [N] or [B, N].");
    }
    // One layout for both ranks, contiguous and int32, because `splitsBlock` reads the rows
    // through a raw pointer.
    const mx::Array rows = mx::contiguous(mx::astype(tokens.ndim() == 1 ? mx::expand_dims(tokens, 0) : tokens, mx::int32));
    const std::int64_t batch = rows.shape(0);
    const std::int64_t length = rows.shape(1);
    const std::vector<std::int32_t>& blockIDs = languageModel_->blockTokenIDs();
    const auto splitsBlock = [&](std::int64_t end) {
        // All rows of a batch advance to the same end, so a block split in one row is enough to
        // rule that end out.
        for (std::int64_t b = 0; b < batch; ++b) {
            const std::span<const std::int32_t> row(rows.data<std::int32_t>() + b * length, static_cast<std::size_t>(length));
            if (gemma4SplitsMediaBlock(row, end, blockIDs)) return true;
        }
        return false;
    };
    // The end of the window that starts at `done`: a block it reaches into is run whole.
    const auto windowEnd = [&](std::int64_t done) {
        // With 20 tokens, a window of 8 and a block at positions 6 to 10, the window from 0 first
        // ends at 8, which splits the block, as do 9 and 10; it ends at 11. The search stops at
        // `length` at the latest.
        std::int64_t end = std::min(done + windowSize, length);
        while (end < length && splitsBlock(end)) ++end;
        return end;
    };

    if (input.hasMedia()) {
        // The soft tokens exist only as rows, so the whole prompt runs here.
        const mx::Array h = embedInputs(input);
        const std::int64_t width = h.shape(2);
        std::int64_t done = 0;
        while (true) {
            // Asked once per window, so a stop request is noticed between windows and not in the
            // middle of one.
            checkCancellation(stop);
            const std::int64_t end = windowEnd(done);
            // `embedInputs` has already refused more than one sequence, so the batch bounds can be
            // fixed at 1. The ids travel with the rows because a merged row no longer tells which
            // token it came from. Logits of earlier windows are dropped; those calls matter for
            // what they leave in the caches.
            mx::Array logits = languageModel_->forward(mx::slice(h, {0, done, 0}, {1, end, width}), mx::slice(rows, {0, done}, {1, end}),
                                                       caches, true);
            if (end >= length) return {std::move(logits)};
            done = end;
        }
    }

    std::int64_t done = 0;
    // Stops while tokens remain, so a non-empty prompt always leaves some for the caller: 20 text
    // tokens with a window of 8 run as 0–8 and 8–16 and leave 4, while 16 tokens run 8 and leave
    // 8.
    while (length - done > windowSize) {
        checkCancellation(stop);
        const std::int64_t end = windowEnd(done);
        // Leaving before the forward keeps the caches at `done`, exactly where the returned
        // remainder begins.
        if (end >= length) break;
        (void)forward(mx::slice(rows, {0, done}, {batch, end}), caches, true);
        done = end;
    }
    LMInput::Text rest;
    // Cut from the caller's array and not from `rows`, so the remainder keeps the rank and dtype
    // it came with. The mask is cut at the same positions to stay aligned.
    rest.tokens = lastAxisRange(tokens, done, length);
    if (input.text.mask) rest.mask = lastAxisRange(*input.text.mask, done, length);
    return {std::move(rest)};
}

mx::Array Gemma4Model::imageSoftTokens(const LMInput::ProcessedImage& image) const {
    if (!configuration_.unifiedVision && !configuration_.visionTower) {
        throw ModelError("This Gemma 4 model has no image embedding; it cannot take images or video.");
    }
    // Both image paths dereference the positions, so they are required before the paths part.
    if (!image.patchPositions) throw ModelError("Gemma 4 image patches need their positions.");
    const auto& projection = childAs<Gemma4EmbeddingProjection>("embed_vision");
    if (configuration_.unifiedVision) {
        return projection(childAs<Gemma4VisionEmbedder>("vision_embedder")(image.pixels, *image.patchPositions));
    }
    // Every image holds the same padded number of patch rows; the tower reads one image at a time.
    const auto& tower = childAs<Gemma4VisionTower>("vision_tower");
    const std::int64_t images = static_cast<std::int64_t>(image.grids.size());
    // The count is tested before the remainder is taken, which would otherwise divide by zero for
    // an empty grid list.
    if (images < 1 || !image.pixels.valid() || image.pixels.ndim() != 2 || image.pixels.shape(0) % images != 0) {
        throw ModelError("Gemma 4 image patches must be one padded block of rows per image.");
    }
    const std::int64_t rows = image.pixels.shape(0) / images;
    const std::int64_t width = image.pixels.shape(1);
    std::vector<mx::Array> soft;
    // With 2 grids and 200 patch rows each image owns 100 rows, so image 1 reads rows 100 to 199
    // of both the pixels and the positions. The results are joined in this order, which is the
    // order in which the placeholders are later filled.
    for (std::int64_t i = 0; i < images; ++i) {
        const LMInput::Grid& grid = image.grids[static_cast<std::size_t>(i)];
        soft.push_back(projection(tower(mx::slice(image.pixels, {i * rows, 0}, {(i + 1) * rows, width}),
                                        mx::slice(*image.patchPositions, {i * rows, 0}, {(i + 1) * rows, 2}), grid.h, grid.w)));
    }
    return soft.size() == 1 ? soft.front() : mx::concatenate(soft, 0);
}

mx::Array Gemma4Model::audioSoftTokens(const LMInput::ProcessedAudio& audio) const {
    const auto& configuration = configuration_.unifiedAudio;
    if (!configuration) throw ModelError("This Gemma 4 model has no audio embedding; it cannot take audio.");
    const mx::Array& features = audio.features;
    if (!features.valid() || features.ndim() != 3 || features.shape(2) != configuration->samplesPerToken) {
        throw ModelError("Gemma 4 audio features must be [clips, frames, " + std::to_string(configuration->samplesPerToken) + "].");
    }
    // Clips and frames are flattened into one row index, clip by clip. Two clips of 3 frames with
    // masks {1, 1, 0} and {1, 0, 0} keep rows 0, 1 and 3, so padding frames yield no soft token.
    // Without a mask every frame counts.
    const std::int64_t frames = features.shape(0) * features.shape(1);
    std::vector<std::int32_t> valid;
    if (audio.mask) {
        if (audio.mask->shape() != mx::Shape{features.shape(0), features.shape(1)}) {
            throw ModelError("A Gemma 4 audio mask must have one entry per frame.");
        }
        const std::vector<bool> mask = mx::astype(*audio.mask, mx::bool_).toVector<bool>();
        for (std::int64_t i = 0; i < frames; ++i) {
            if (mask[static_cast<std::size_t>(i)]) valid.push_back(static_cast<std::int32_t>(i));
        }
    } else {
        for (std::int64_t i = 0; i < frames; ++i) valid.push_back(static_cast<std::int32_t>(i));
    }
    // The reshape numbers the rows as the flattened mask does, so the indices in `valid` fit it.
    const mx::Array rows = mx::reshape(features, {frames, configuration->samplesPerToken});
    return childAs<Gemma4EmbeddingProjection>("embed_audio")(
        mx::take(rows, mx::Array(valid, {static_cast<std::int64_t>(valid.size())}), 0));
}

mx::Array Gemma4Model::embedInputs(const LMInput& input) const {
    const mx::Array& tokens = input.text.tokens;
    if (!tokens.valid() || !mx::isInteger(tokens.dtype()) || !(tokens.ndim() == 1 || (tokens.ndim() == 2 && tokens.shape(0) == 1))) {
        throw ModelError("A Gemma 4 prompt with media is one sequence of integer tokens.");
    }
    const mx::Array rows = mx::contiguous(mx::astype(mx::reshape(tokens, {1, -1}), mx::int32));
    if (!input.hasMedia()) return languageModel_->embed(rows);
    // Every placeholder's row is replaced below (or the prompt refused), so placeholders are
    // looked up as id 0: one past the text table, served by the media path alone, is never read.
    std::vector<std::int32_t> lookup = rows.toVector<std::int32_t>();
    const std::vector<std::int32_t> placeholders = mediaPlaceholderTokenIDs();
    // Only this copy is changed; `rows` keeps the real ids, by which the merge below finds the
    // placeholders.
    for (std::int32_t& id : lookup) {
        if (std::find(placeholders.begin(), placeholders.end(), id) != placeholders.end()) id = 0;
    }
    const mx::Array embedded = languageModel_->embed(mx::Array(lookup, rows.shape()));

    // Each kind's soft tokens fill its placeholders in sequence order.
    struct Kind {
        const char* name;
        std::optional<std::int32_t> placeholder;
        mx::Array soft;
    };
    Kind kinds[] = {{"image", configuration_.tokens.image, {}}, {"video", configuration_.tokens.video, {}}, {"audio", configuration_.tokens.audio, {}}};
    // Contiguous because the merge copies whole rows through a raw float pointer.
    if (input.image) kinds[0].soft = mx::contiguous(imageSoftTokens(*input.image));
    if (input.video) kinds[1].soft = mx::contiguous(imageSoftTokens(*input.video));
    if (input.audio) kinds[2].soft = mx::contiguous(audioSoftTokens(*input.audio));

    // The merge writes in place, so it works on a copy and leaves the array that `embed` returned
    // as it was.
    mx::Array merged = mx::copy(embedded);
    const std::int64_t length = rows.shape(1);
    const std::int64_t width = merged.shape(2);
    // The copying relies on float32 on both sides and on soft rows as wide as the embedding; the
    // projections supply both, as they cast their result and map to the text model's hidden size.
    auto* target = static_cast<float*>(merged.mutable_data());
    const std::int32_t* ids = rows.data<std::int32_t>();
    for (const Kind& kind : kinds) {
        const std::int64_t available = kind.soft.valid() ? kind.soft.shape(0) : 0;
        std::int64_t used = 0;
        for (std::int64_t i = 0; i < length; ++i) {
            if (!kind.placeholder || ids[i] != *kind.placeholder) continue;
            if (used < available) {
                const float* row = kind.soft.data<float>() + used * width;
                std::copy(row, row + width, target + i * width);
            }
            // Counts placeholders beyond the available rows too, without copying. With 4 soft
            // tokens and 5 placeholders four rows are written, the fifth is only counted, and the
            // error reports 5 against 4. A placeholder whose medium is absent fails the same way,
            // so no row looked up as id 0 is ever returned.
            ++used;
        }
        if (used != available) {
            throw ModelError("The prompt holds " + std::to_string(used) + " " + kind.name + " placeholders for " +
                             std::to_string(available) + " " + kind.name + " soft tokens.");
        }
    }
    return merged;
}

mx::Array Gemma4Model::forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly) const {
    return languageModel_->forward(languageModel_->embed(tokens), tokens, caches, lastPositionOnly);
}

mx::Array Gemma4Model::forwardFindingPeak(const mx::Array& tokens, const KVCacheList& caches, std::optional<LogitsPeak>& peak) const {
    // Cleared first, so a value from an earlier call cannot pass for the peak of this one.
    peak.reset();
    return languageModel_->forward(languageModel_->embed(tokens), tokens, caches, true, &peak);
}

KVCacheList Gemma4Model::newCache(const GenerateParameters*) const { return languageModel_->newCache(); }

std::optional<mx::Dtype> Gemma4Model::cacheStorage() const { return languageModel_->cacheStorage(); }

std::vector<int> Gemma4Model::kvHeads() const { return languageModel_->kvHeads(); }

std::shared_ptr<const MessageGenerator> Gemma4Model::messageGenerator() const { return Gemma4MessageGenerator::shared(); }

std::vector<std::int32_t> Gemma4Model::suppressedTokenIDs() const {
    std::vector<std::int32_t> ids;
    // A model that is not unified suppresses nothing, even if its configuration names these
    // markers.
    if (!configuration_.isUnified()) return ids;
    if (configuration_.tokens.endOfImage) ids.push_back(*configuration_.tokens.endOfImage);
    if (configuration_.tokens.endOfAudio) ids.push_back(*configuration_.tokens.endOfAudio);
    return ids;
}

std::vector<std::int32_t> Gemma4Model::mediaPlaceholderTokenIDs() const {
    std::vector<std::int32_t> ids;
    // The order here differs from that of the merge, which does not matter there: `embedInputs`
    // only tests whether an id is in the list.
    for (const auto& id : {configuration_.tokens.image, configuration_.tokens.audio, configuration_.tokens.video}) {
        if (id) ids.push_back(*id);
    }
    return ids;
}

}  // namespace korvel::models
