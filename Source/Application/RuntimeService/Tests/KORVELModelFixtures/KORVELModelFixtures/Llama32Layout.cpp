/*
 * Writes a small two-layer checkpoint whose configuration has the layout of a Llama 3.2 model with
 * 4-bit packing. The configuration is a fixed table apart from the vocabulary size. The writer
 * hands it to the shared checkpoint writer, adds a special tokens file when a tokenizer is wanted,
 * and returns the tensors that writer gave back.
 */
#include "KORVELModelFixtures/Llama32Layout.h"

#include <fstream>
#include <stdexcept>

#include "KORVELModelFixtures/ModelFixtures.h"

namespace korvel::models::fixtures {

nlohmann::json llama32LayoutConfiguration(std::int64_t vocabulary) {
    // The same settings go under both "quantization" and "quantization_config" below; sharing one
    // value keeps the two from drifting apart.
    const nlohmann::json quantisation = {{"group_size", 64}, {"bits", 4}};
    // The sizes depend on each other: 4 heads of 64 make the hidden size of 256. In these braces a
    // list made up of pairs that start with a string becomes an object, and other lists become
    // arrays, so "architectures" is an array of one name.
    return {{"architectures", {"LlamaForCausalLM"}},
            {"attention_bias", false},
            {"attention_dropout", 0.0},
            {"bos_token_id", 151643},
            {"eos_token_id", {151643, 151645}},
            {"head_dim", 64},
            {"hidden_act", "silu"},
            {"hidden_size", 256},
            {"initializer_range", 0.02},
            {"intermediate_size", 512},
            {"max_position_embeddings", 131072},
            {"mlp_bias", false},
            {"model_type", "llama"},
            {"num_attention_heads", 4},
            {"num_hidden_layers", 2},
            {"num_key_value_heads", 1},
            {"pretraining_tp", 1},
            {"quantization", quantisation},
            {"quantization_config", quantisation},
            {"rms_norm_eps", 1e-05},
            {"rope_scaling",
             {{"factor", 32.0},
              {"high_freq_factor", 4.0},
              {"low_freq_factor", 1.0},
              {"original_max_position_embeddings", 8192},
              {"rope_type", "llama3"}}},
            {"rope_theta", 500000.0},
            {"tie_word_embeddings", true},
            {"torch_dtype", "bfloat16"},
            {"transformers_version", "4.45.0.dev0"},
            {"use_cache", true},
            {"vocab_size", vocabulary}};
}

mx::ParameterMap writeLlama32LayoutCheckpoint(const std::filesystem::path& folder, const Llama32LayoutOptions& options) {
    CheckpointOptions checkpoint;
    // Asks for an index although the weights fit in one shard.
    checkpoint.indexSingleShard = true;
    checkpoint.dtype = options.dtype;
    if (!options.tokenizer) checkpoint.tokenizerFolder = std::filesystem::path();
    mx::ParameterMap tensors = writeCheckpoint(folder, llama32LayoutConfiguration(options.vocabulary), checkpoint);
    if (options.tokenizer) {
        const auto token = [](const char* content) {
            return nlohmann::json{{"content", content}, {"lstrip", false}, {"normalized", false}, {"rstrip", false}, {"single_word", false}};
        };
        // Written after the checkpoint, replacing any file of that name already in the folder.
        std::ofstream out(folder / "special_tokens_map.json", std::ios::binary | std::ios::trunc);
        out << nlohmann::json{{"bos_token", token("<|endoftext|>")}, {"eos_token", token("<|im_end|>")}}.dump(2);
        // Flushing before the check pushes buffered text out to the file, so a failed write is
        // reported here and not lost when the stream closes.
        if (!out.flush()) throw std::runtime_error("cannot write " + (folder / "special_tokens_map.json").string());
    }
    return tensors;
}

}  // namespace korvel::models::fixtures
