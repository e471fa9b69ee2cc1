// The module tree's keys are the checkpoint's tensor names below each loader's prefix.

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELBrightArcFixtures/BrightArcCheckpoint.h"
#include "KORVELBrightArcNative/PellarBrightArcRuntime42.h"
#include "KORVELBrightArcNative/Qwen4ExpDecoderLayer.h"
#include "KORVELBrightArcNative/Qwen4ExpGlobalTextModel.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAKVCache.h"
#include "KORVELBrightArcNative/Qwen4ExpVisionEncoder44.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel::brightarc {
namespace {

// Calling rfind with position 0 tests the start of the name only. The prefix "attn." therefore
// does not match "linear_attn.norm.weight", and the trailing dot in the callers' prefixes keeps a
// longer module name from matching.
bool anyUnder(const mx::ParameterMap& parameters, const std::string& prefix) {
    return std::any_of(parameters.begin(), parameters.end(), [&](const auto& entry) { return entry.first.rfind(prefix, 0) == 0; });
}

// Builds one module for each kind of tree and looks up its parameter names as literal strings.
// Renaming a registered child or parameter breaks the lookup here before a checkpoint fails to
// load.
TEST(BrightArcCheckpointKeysTests, EveryModuleKeepsItsCheckpointKey) {
    const auto text = decodeJSON<Qwen4ExpTextConfiguration>(fixtures::tinyTextConfigurationJSON());
    // Affine quantization keeps scales and biases beside the packed weight, which is why the table
    // asks for names such as "in_proj_qkv.scales" and "in_proj_b.biases".
    const Qwen4ExpQuantizationSpec quantization(32, 4, mx::QuantizationMode::affine);
    // Layer 1 is the linear attention case and is given 0 as its third argument; its tree is the
    // one searched for "ple." names. Layer 3 is the full attention case and gets no value there.
    const mx::ParameterMap linear = Qwen4ExpDecoderLayer(text, 1, 0, 1e-6f, quantization, quantization).parameters();
    const mx::ParameterMap full = Qwen4ExpDecoderLayer(text, 3, std::nullopt, 1e-6f, quantization, quantization).parameters();
    const mx::ParameterMap global = Qwen4ExpGlobalTextModel(text, quantization).parameters();
    const mx::ParameterMap vision = Qwen4ExpVisionEncoder44(fixtures::tinyVision()).parameters();
    // The tree is held by reference, so the four maps have to stay alive as long as the table.
    // They are locals declared before it.
    struct Key {
        const mx::ParameterMap& tree;
        const char* name;
    };
    // The names are relative to the module, without the prefix its loader puts in front. A
    // quantized leaf is represented by one or more of its parts, and "shards.127" is the 128th
    // shard counting from 0.
    const std::vector<Key> keys{
        {linear, "linear_attn.conv1d.weight"}, {linear, "linear_attn.in_proj_qkv.scales"}, {linear, "linear_attn.in_proj_z.weight"},
        {linear, "linear_attn.in_proj_b.biases"}, {linear, "linear_attn.in_proj_a.weight"}, {linear, "linear_attn.dt_bias"},
        {linear, "linear_attn.A_log"}, {linear, "linear_attn.norm.weight"}, {linear, "linear_attn.out_proj.weight"},
        {linear, "mlp.gate.scales"}, {linear, "mlp.switch_mlp.gate_proj.weight"}, {linear, "mlp.switch_mlp.up_proj.weight"},
        {linear, "mlp.switch_mlp.down_proj.weight"}, {linear, "mlp.shared_expert.gate_proj.weight"}, {linear, "mlp.shared_expert.up_proj.weight"},
        {linear, "mlp.shared_expert.down_proj.scales"}, {linear, "mlp.shared_expert_gate.weight"},
        {linear, "attn_hyper_connection.hc_norm.weight"}, {linear, "attn_hyper_connection.input_mix_weight_down.weight"},
        {linear, "attn_hyper_connection.input_mix_weight_up.weight"}, {linear, "mlp_hyper_connection.block_inject_weight.weight"},
        {linear, "ple.ple_embedding.layer_multipliers"}, {linear, "ple.ple_embedding.ngram_heads_vocab_sizes"},
        {linear, "ple.ple_embedding.ngram_heads_offsets"}, {linear, "ple.ple_embedding.ngram_embedding.shards.127.weight"},
        {linear, "ple.key_proj.weight"}, {linear, "ple.value_proj.weight"}, {linear, "ple.norm_key.weight"}, {linear, "ple.norm_query.weight"},
        {linear, "ple.norm_conv.weight"}, {linear, "ple.conv1d.weight"},
        {full, "self_attn.q_proj.weight"}, {full, "self_attn.k_proj.weight"}, {full, "self_attn.v_proj.weight"}, {full, "self_attn.o_proj.weight"},
        {full, "self_attn.q_norm.weight"}, {full, "self_attn.k_norm.weight"}, {full, "self_attn.indexer.index_qk_proj.scales"},
        {full, "self_attn.indexer.q_layernorm.weight"}, {full, "self_attn.indexer.k_layernorm.weight"},
        {global, "embed_tokens.weight"}, {global, "embed_tokens.scales"}, {global, "embed_tokens.biases"},
        {global, "hyper_connection_mixer.hc_norm.weight"}, {global, "hyper_connection_mixer.input_mix_weight_down.weight"},
        {global, "hyper_connection_mixer.input_mix_weight_up.weight"}, {global, "lm_head.weight"},
        {vision, "patch_embed.proj.weight"}, {vision, "pos_embed"}, {vision, "blocks.0.attn.qkv.weight"}, {vision, "blocks.1.attn.proj.bias"},
        {vision, "blocks.0.mlp.linear_fc1.weight"}, {vision, "blocks.0.mlp.linear_fc2.weight"}, {vision, "blocks.0.norm1.weight"},
        {vision, "blocks.0.norm2.bias"}, {vision, "merger.norm.weight"}, {vision, "merger.linear_fc1.weight"}, {vision, "merger.linear_fc2.bias"},
    };
    for (const Key& key : keys) EXPECT_EQ(key.tree.count(key.name), 1u) << key.name;
    // A layer registers just the attention it uses, so a loader does not look for tensors that the
    // checkpoint lacks for that layer.
    EXPECT_FALSE(anyUnder(linear, "self_attn."));
    EXPECT_FALSE(anyUnder(full, "linear_attn."));
    // The final mixer only reduces the streams and adds no branch back, so it has no injection
    // weight, unlike the hyper connections inside a layer.
    EXPECT_FALSE(anyUnder(global, "hyper_connection_mixer.block_inject_weight."));
    EXPECT_FALSE(anyUnder(vision, "blocks.0.attention."));

    // Initial values of the stored properties.
    const Qwen4ExpQSAKVCache cache(4, 8, 4);
    EXPECT_EQ(cache.metaState(), std::vector<std::string>{""});
    EXPECT_TRUE(cache.state().empty());
    const Qwen4ExpDecoderLayer layer(text, 0, std::nullopt, 1e-6f, quantization, quantization);
    // Capturing is off unless asked for, and no forward pass has run, so the captures below must
    // be empty.
    EXPECT_FALSE(layer.captureParity());
    EXPECT_FALSE(layer.attnHyperConnection().hasCompiledPath());
    EXPECT_TRUE(layer.attnHyperConnection().lastParityCapture().empty());
    EXPECT_TRUE(layer.mlp().lastParityCapture().empty());
}

}  // namespace
}  // namespace korvel::brightarc
