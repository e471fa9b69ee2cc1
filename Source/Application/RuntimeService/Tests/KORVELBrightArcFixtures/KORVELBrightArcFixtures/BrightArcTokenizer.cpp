/*
 * Generates a byte-level BPE tokenizer in memory and writes it as tokenizer.json and
 * tokenizer_config.json. Ids are handed out by one running counter: first the 256 single bytes,
 * then pairs and triples of printable ASCII until the counter reaches the first special id. The
 * control tokens sit above that at fixed ids, and the chat template in the second file spells out
 * several of them, so the two have to agree.
 */
#include "KORVELBrightArcFixtures/BrightArcTokenizer.h"

#include <algorithm>
#include <vector>

#include "KORVELBrightArcFixtures/BrightArcWeights.h"
#include "KORVELTokenizers/ByteLevelAlphabet.h"

namespace korvel::brightarc::fixtures {

namespace {

constexpr std::int32_t firstSpecialID = endOfTextTokenID;

// With tools present, a leading system message is folded into the tools block, and the loop then
// skips it so that it is not rendered twice. Turning thinking off puts an already closed think
// block into the assistant's turn.
const char* const chatTemplate =
    "{%- if tools %}<|im_start|>system\n"
    "{%- if messages[0].role == 'system' %}{{ messages[0].content }}\n\n{% endif %}"
    "# Tools\n{%- for tool in tools %}\n{{ tool | tojson }}{%- endfor %}<|im_end|>\n"
    "{%- endif %}"
    "{%- for message in messages %}"
    "{%- if not (message.role == 'system' and tools and loop.first) %}"
    "<|im_start|>{{ message.role }}\n"
    "{%- if message.content is string %}{{ message.content }}"
    "{%- else %}{%- for item in message.content %}"
    "{%- if item.type == 'image' %}<|vision_start|><|image_pad|><|vision_end|>"
    "{%- elif item.type == 'video' %}<|vision_start|><|video_pad|><|vision_end|>"
    "{%- else %}{{ item.text }}{%- endif %}"
    "{%- endfor %}{%- endif %}<|im_end|>\n"
    "{%- endif %}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n"
    "{%- if enable_thinking is defined and not enable_thinking %}<think>\n\n</think>\n\n{%- endif %}"
    "{%- endif %}";

nlohmann::json makeTokenizerJSON() {
    const auto& alphabet = tokenizers::ByteLevelAlphabet::shared();
    // The alphabet's characters in code-point order: bytes 33–126, 161–172, 174–255, then the rest.
    std::vector<unsigned char> order;
    // The first pass takes 188 bytes and the second the other 68, so '!' (33) gets id 0, byte 0
    // gets id 188 and the space (32) gets id 220.
    for (int byte = 0; byte < 256; ++byte) {
        if ((byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174) order.push_back(static_cast<unsigned char>(byte));
    }
    for (int byte = 0; byte < 256; ++byte) {
        if (!((byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174)) order.push_back(static_cast<unsigned char>(byte));
    }
    nlohmann::json vocab = nlohmann::json::object();
    std::int32_t id = 0;
    for (const unsigned char byte : order) vocab[std::string(alphabet.character(byte))] = id++;
    const auto printable = [&](int index) { return std::string(alphabet.character(static_cast<unsigned char>(32 + index))); };
    // All 95 × 95 = 9025 pairs would take ids 256 to 9280, and the triples go on from there. Each
    // loop level tests the id as well, so filling stops everywhere as soon as the next id would be
    // the first special one.
    for (int a = 0; a < 95 && id < firstSpecialID; ++a) {
        for (int b = 0; b < 95 && id < firstSpecialID; ++b) vocab[printable(a) + printable(b)] = id++;
    }
    for (int a = 0; a < 95 && id < firstSpecialID; ++a) {
        for (int b = 0; b < 95 && id < firstSpecialID; ++b) {
            for (int c = 0; c < 95 && id < firstSpecialID; ++c) vocab[printable(a) + printable(b) + printable(c)] = id++;
        }
    }
    const std::vector<std::pair<std::int32_t, std::string>> specials = {
        {248044, "<|endoftext|>"},    {248045, "<|im_start|>"}, {248046, "<|im_end|>"},     {248053, "<|vision_start|>"},
        {248054, "<|vision_end|>"},   {248056, "<|image_pad|>"}, {248057, "<|video_pad|>"}, {248058, "<tool_call>"},
        {248059, "</tool_call>"},     {248068, "<think>"},       {248069, "</think>"},
    };
    nlohmann::json added = nlohmann::json::array();
    for (const auto& [tokenID, content] : specials) {
        // Only the "<|...|>" markers are flagged special. The think and tool-call tags are not, so
        // a decoder that skips special tokens still keeps them in its text.
        const bool special = content.rfind("<|", 0) == 0;
        added.push_back({{"id", tokenID},
                         {"content", content},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", special}});
    }
    // With an empty merge list BPE has nothing to join, so ordinary text encodes to one token per
    // byte. The pairs and triples matter when ids are decoded or when the vocabulary is read
    // directly.
    return {{"version", "1.0"},
            {"added_tokens", added},
            {"normalizer", nullptr},
            {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
            {"post_processor", nullptr},
            {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
            {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
}

}  // namespace

// Built on the first call and then shared; the language makes the initialisation of a local static
// thread safe.
const nlohmann::json& brightArcTokenizerJSON() {
    static const nlohmann::json made = makeTokenizerJSON();
    return made;
}

nlohmann::json brightArcTokenizerConfigurationJSON() {
    return {{"chat_template", chatTemplate}, {"eos_token", "<|im_end|>"}, {"pad_token", "<|endoftext|>"}, {"bos_token", nullptr}};
}

void writeBrightArcTokenizer(const std::filesystem::path& folder) {
    writeText(folder / "tokenizer.json", brightArcTokenizerJSON().dump());
    writeText(folder / "tokenizer_config.json", brightArcTokenizerConfigurationJSON().dump());
}

}  // namespace korvel::brightarc::fixtures
