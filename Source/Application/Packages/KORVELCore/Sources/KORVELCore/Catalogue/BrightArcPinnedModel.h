#pragma once

// The facts pinned for the one BrightArc checkpoint the system runs natively: its identity, the
// digest of its exact config.json, the configuration shape that is accepted, and its per-request
// memory figures. Every component that checks the pin reads it from here. Production uses
// `production()`; tests build their own pins around a fixture configuration.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

struct BrightArcPinnedModel {
    std::string modelID = "CM-QWEN38-BRIGHT-ARC-4B";
    // The hub repository the catalogue installs it from, compared exactly (letter case too).
    std::string repository = "mlx-community/Qwen3.8-Bright-Arc-4bit";
    // The commit of the model files: 40 lower-case hexadecimal characters.
    std::string revision;
    // SHA-256 of the exact config.json bytes: 64 lower-case hexadecimal characters.
    std::string configurationSHA256;

    // The context window the runtime must report ("max_position_embeddings").
    std::int64_t requiredContextTokens = 262144;
    // The most weight bytes a load may leave resident: 74 GiB.
    std::uint64_t residentEnvelopeBytes = 79456894976;

    // The accepted configuration shape (text section of config.json).
    std::int64_t hiddenLayerCount = 48;
    std::int64_t fullAttentionInterval = 4;  // every fourth layer is full attention, the rest linear
    std::int64_t keyValueHeadCount = 2;
    std::int64_t headDimension = 256;
    std::int64_t indexerHeadDimension = 128;
    std::int64_t indexerKeyValueHeadCount = 1;
    std::int64_t linearValueHeadCount = 48;
    std::int64_t linearKeyHeadDimension = 128;
    std::int64_t linearValueHeadDimension = 128;
    std::int64_t linearConvolutionKernel = 4;
    std::int64_t hiddenSize = 2560;
    std::int64_t expertCount = 512;
    std::int64_t expertsPerToken = 10;
    std::vector<std::int64_t> perLayerEmbeddingLayerIDs{2};  // "ple_layer_ids", counting layers from 1
    std::int64_t vocabularySize = 248320;
    // The body's packing ("quantization"), and the packing of every layer's router and shared
    // expert gate (its per-module entries "language_model.model.layers.<i>.mlp.gate" and
    // "….mlp.shared_expert_gate").
    std::int64_t quantizationGroupSize = 32;
    std::int64_t quantizationBits = 4;
    std::string quantizationMode = "affine";
    std::int64_t gateQuantizationGroupSize = 64;
    std::int64_t gateQuantizationBits = 8;

    // The accepted vision tower ("vision_config").
    std::int64_t visionHiddenSize = 1152;
    std::int64_t visionDepth = 27;
    std::int64_t visionSpatialMergeSize = 2;
    std::int64_t visionTemporalPatchSize = 2;
    std::int64_t visionOutHiddenSize = 2560;

    // Per-request memory: twelve full-attention layers at FP32 plus histories that grow with every
    // token, and state reserved once.
    std::int64_t attentionLayerCount = 12;
    std::uint64_t fixedBytesUpperBound = 118038544;
    std::uint64_t additionalBytesPerTokenUpperBound = 6432;
    std::uint64_t bytesPerTokenUpperBound = 55584;               // 12 × 2 × 512 × 4 + 6432
    std::uint64_t bytesPerAllocationBlockUpperBound = 14229504;  // × 256 tokens

    // The pinned checkpoint. Until the checkpoint is pinned its revision and digest match no
    // configuration, so nothing passes for it (fail closed).
    static const BrightArcPinnedModel& production();
};

}  // namespace korvel
