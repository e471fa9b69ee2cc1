/*
 * Builds a Gemma 4 tokenizer folder out of the Gemma 3 fixture by renaming special tokens, and
 * offers a loader that serves it. The first request for the folder creates it under the system's
 * temporary directory and writes three files; later requests get the same path. The loader parses
 * that folder on its first use and then returns the one shared tokenizer. The table of ids and
 * texts drives the renaming in both JSON files, so they stay in agreement.
 */
#include "KORVELModelFixtures/Gemma4Fixtures.h"

#include <fstream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/TokenizerFolderLoader.h"

namespace korvel::models::fixtures {

namespace {

// In a raw string each \n inside the quotes stays a backslash and an n, which the template engine
// turns into a line break. The real line breaks between the tags are removed by the dashes in the
// tags next to them.
const char* const chatTemplate = R"TEMPLATE({{ bos_token }}
{%- for message in messages -%}
{%- if message['role'] == 'assistant' -%}{%- set role = 'model' -%}{%- else -%}{%- set role = message['role'] -%}{%- endif -%}
{{ '<|turn>' + role + '\n' }}
{%- if message['content'] is string -%}
{{ message['content'] | trim }}
{%- else -%}
{%- for item in message['content'] -%}
{%- if item['type'] == 'image' -%}{{ '<|image|>' }}
{%- elif item['type'] == 'video' -%}{{ '<|video|>' }}
{%- elif item['type'] == 'audio' -%}{{ '<|audio|>' }}
{%- elif item['type'] == 'text' -%}{{ item['text'] | trim }}
{%- endif -%}
{%- endfor -%}
{%- endif -%}
{{ '<turn|>\n' }}
{%- endfor -%}
{%- if add_generation_prompt -%}{{ '<|turn>model\n' }}{%- endif -%}
)TEMPLATE";

// Parsed with sorted keys: an order-keeping parse of a vocabulary this large takes minutes, and
// the tokenizer reads none of these objects in order.
nlohmann::json readJSON(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("cannot read " + path.string());
    return nlohmann::json::parse(stream);
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

// A folder removed when the process ends.
struct ProcessFolder {
    std::filesystem::path path;
    // The path stays empty if the folder was never asked for, and then nothing is removed. The
    // overload with an error code reports a failed removal there instead of throwing out of a
    // destructor.
    ~ProcessFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

void writeGemma4Tokenizer(const std::filesystem::path& directory) {
    // The Gemma 3 files are found relative to the Qwen 3 folder, two levels up, so both fixtures
    // have to keep their places in the same tree.
    const std::filesystem::path source = qwen3TokenizerFolder().parent_path().parent_path() / "tokenizer-gemma3/models";
    const auto& renamed = gemma4SpecialTokens();

    nlohmann::json tokenizer = readJSON(source / "tokenizer.json");
    // The same token stands in two places of this file, in the added tokens and in the model's
    // vocabulary. Both have to be renamed, or one id would have two texts.
    for (auto& added : tokenizer["added_tokens"]) {
        const auto found = renamed.find(added["id"].get<std::int32_t>());
        if (found == renamed.end()) continue;
        added["content"] = found->second;
        added["special"] = true;
    }
    nlohmann::json& vocabulary = tokenizer["model"]["vocab"];
    // The old names are gathered first and changed in a second loop, because erasing and inserting
    // while iterating would disturb the iteration.
    std::map<std::int32_t, std::string> oldNames;
    for (auto it = vocabulary.begin(); it != vocabulary.end(); ++it) {
        const auto id = it.value().get<std::int32_t>();
        if (renamed.count(id) != 0) oldNames[id] = it.key();
    }
    for (const auto& [id, name] : oldNames) {
        // The vocabulary is keyed by text, so a rename is a removal and an insertion. The id stays
        // the same: 105, for example, ends up under "<|turn>".
        vocabulary.erase(name);
        vocabulary[renamed.at(id)] = id;
    }
    writeText(directory / "tokenizer.json", tokenizer.dump());

    nlohmann::json configuration = readJSON(source / "tokenizer_config.json");
    for (auto& [id, entry] : configuration["added_tokens_decoder"].items()) {
        // In this file the ids are object keys, so they are text and need converting before the
        // lookup.
        const auto found = renamed.find(std::stoi(id));
        if (found == renamed.end()) continue;
        entry["content"] = found->second;
        entry["special"] = true;
    }
    configuration["eos_token"] = "<turn|>";
    // With the old template gone, the one written to chat_template.jinja below is the single
    // template in the folder. Erasing a key that isn't there does nothing.
    for (const char* key : {"chat_template", "boi_token", "eoi_token", "image_token", "extra_special_tokens", "processor_class"}) {
        configuration.erase(key);
    }
    writeText(directory / "tokenizer_config.json", configuration.dump(2));
    writeText(directory / "chat_template.jinja", chatTemplate);
}

}  // namespace

const std::map<std::int32_t, std::string>& gemma4SpecialTokens() {
    static const std::map<std::int32_t, std::string> tokens{
        {105, "<|turn>"},       {106, "<turn|>"},       {255999, "<|image>"},   {256000, "<|audio>"},  {258880, "<|image|>"},
        {258881, "<|audio|>"},  {258882, "<image|>"},   {258883, "<audio|>"},   {258884, "<|video|>"},
    };
    return tokens;
}

const std::filesystem::path& gemma4TokenizerFolder() {
    static ProcessFolder folder;
    // Later callers wait until the first has finished writing. If the writing throws, the flag
    // stays unset and the next call tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("korvel-gemma4-tokenizer-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        // Set before the files are written, so a folder left half filled by an error is still
        // removed at the end.
        folder.path = path;
        writeGemma4Tokenizer(path);
    });
    return folder.path;
}

const TokenizerLoader& sharedGemma4TokenizerLoader() {
    class Loader final : public TokenizerLoader {
    public:
        std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
            // The folder passed in is ignored. Parsing happens on the first call, and a failed
            // parse is tried again on the next one, since a static whose initialiser throws stays
            // uninitialised.
            static const std::shared_ptr<const Tokenizer> tokenizer = TokenizerFolderLoader().load(gemma4TokenizerFolder());
            return tokenizer;
        }
    };
    static const Loader loader;
    return loader;
}

}  // namespace korvel::models::fixtures
