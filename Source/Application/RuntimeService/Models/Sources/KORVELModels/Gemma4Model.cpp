#include "KORVELModels/Gemma4Model.h"

#include "KORVELArray/Ops.h"
#include "KORVELModels/Gemma4Masks.h"
#include "KORVELModels/Gemma4MessageGenerator.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::models {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::vector<std::int32_t> blockTokens(const Gemma4Configuration& c) {
    std::vector<std::int32_t> ids;
    if (c.tokens.image) ids.push_back(*c.tokens.image);
    if (c.tokens.video) ids.push_back(*c.tokens.video);
    return ids;
}

// Positions [begin, end) of the last axis.
mx::Array lastAxisRange(const mx::Array& array, std::int64_t begin, std::int64_t end) {
    mx::Shape start(array.shape().size(), 0);
    mx::Shape stop = array.shape();
    start.back() = begin;
    stop.back() = end;
    return mx::slice(array, start, stop);
}

// The part of `key` after "<prefix>.experts.<name>" when it names that tensor ("", ".weight",
// ".scales" or ".biases"), else nothing; `prefix` receives what comes before ".experts.".
std::optional<std::string> expertTensor(const std::string& key, const std::string& name, std::string& prefix) {
    const std::string marker = ".experts." + name;
    const std::size_t at = key.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::string suffix = key.substr(at + marker.size());
    if (suffix != "" && suffix != ".weight" && suffix != ".scales" && suffix != ".biases") return std::nullopt;
    prefix = key.substr(0, at);
    return suffix.empty() ? ".weight" : suffix;
}

}  // namespace

Gemma4Model::Gemma4Model(Gemma4Configuration configuration) : configuration_(std::move(configuration)) {
    languageModel_ = std::make_shared<Gemma4TextModel>(configuration_.text, blockTokens(configuration_));
    registerChild("language_model", languageModel_);
}

Gemma4Model::~Gemma4Model() = default;

std::shared_ptr<LanguageModel> Gemma4Model::create(const std::string& configurationBytes) {
    return std::make_shared<Gemma4Model>(Gemma4Configuration::decode(parseModelObject(configurationBytes, "config.json")));
}

void Gemma4Model::update(const mx::ParameterMap& values, mx::UpdateVerification verification) {
    LanguageModel::update(values, verification);
    languageModel_->resolve();
}

mx::ParameterMap Gemma4Model::sanitizeWeights(mx::ParameterMap weights) const {
    mx::ParameterMap sanitized;
    const auto put = [&](const std::string& key, mx::Array value) {
        if (!sanitized.emplace(key, std::move(value)).second) {
            throw ModelLoadingError(ModelLoadingError::Kind::duplicateTensor, key);
        }
    };
    for (auto& [original, value] : weights) {
        std::string key = original;
        if (startsWith(key, "model.")) key.erase(0, 6);
        if (startsWith(key, "language_model.") && !startsWith(key, "language_model.model.")) key.insert(15, "model.");
        if (startsWith(key, "lm_head.") || key.find("rotary_emb") != std::string::npos) continue;
        std::string prefix;
        if (const auto suffix = expertTensor(key, "gate_up_proj", prefix)) {
            if (value.ndim() != 3 || value.shape(1) % 2 != 0) {
                throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "model weights",
                                        "\"" + original + "\" is not a stack of gate and up projections [E, 2F, H]");
            }
            const std::int64_t half = value.shape(1) / 2;
            const mx::Shape shape = value.shape();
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
    if (input.hasMedia()) throw ModelError("This Gemma 4 model reads text only; it cannot take images, video or audio.");
    if (windowSize < 1) throw ModelError("The prefill step must be at least one token.");
    const mx::Array& tokens = input.text.tokens;
    if (!tokens.valid() || (tokens.ndim() != 1 && tokens.ndim() != 2) || !mx::isInteger(tokens.dtype())) {
        throw ModelError("A model takes integer prompt tokens of shape [N] or [B, N].");
    }
    const mx::Array rows = mx::contiguous(mx::astype(tokens.ndim() == 1 ? mx::expand_dims(tokens, 0) : tokens, mx::int32));
    const std::int64_t batch = rows.shape(0);
    const std::int64_t length = rows.shape(1);
    const std::vector<std::int32_t>& blockIDs = languageModel_->blockTokenIDs();
    const auto splitsBlock = [&](std::int64_t end) {
        for (std::int64_t b = 0; b < batch; ++b) {
            const std::span<const std::int32_t> row(rows.data<std::int32_t>() + b * length, static_cast<std::size_t>(length));
            if (gemma4SplitsMediaBlock(row, end, blockIDs)) return true;
        }
        return false;
    };
    std::int64_t done = 0;
    while (length - done > windowSize) {
        checkCancellation(stop);
        std::int64_t end = done + windowSize;
        while (end < length && splitsBlock(end)) ++end;
        if (end >= length) break;
        (void)forward(mx::slice(rows, {0, done}, {batch, end}), caches, true);
        done = end;
    }
    LMInput::Text rest;
    rest.tokens = lastAxisRange(tokens, done, length);
    if (input.text.mask) rest.mask = lastAxisRange(*input.text.mask, done, length);
    return {std::move(rest)};
}

mx::Array Gemma4Model::forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly) const {
    return languageModel_->forward(languageModel_->embed(tokens), tokens, caches, lastPositionOnly);
}

KVCacheList Gemma4Model::newCache(const GenerateParameters*) const { return languageModel_->newCache(); }

std::vector<int> Gemma4Model::kvHeads() const { return languageModel_->kvHeads(); }

std::shared_ptr<const MessageGenerator> Gemma4Model::messageGenerator() const { return Gemma4MessageGenerator::shared(); }

}  // namespace korvel::models
