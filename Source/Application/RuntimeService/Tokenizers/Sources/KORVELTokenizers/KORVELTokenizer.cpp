/*
 * Loads a tokenizer from its JSON and template texts, then turns text into ids, ids into text and
 * conversations into prompts. Loading gathers the model, the optional stages, the special tokens
 * and the compiled templates in one State, which is handed over as const and which the other
 * methods read. Encoding splits off added tokens, normalises the rest, splits again, cuts it into
 * words and gives those to the model. Decoding looks up each id and lets the decoder join the
 * results. Chat prompts are rendered first and then take the ordinary encoding path.
 */
#include "KORVELTokenizers/KORVELTokenizer.h"

#include <algorithm>

#include "KORVELPlatform/RegularFile.h"
#include "KORVELTokenizers/AddedVocabulary.h"
#include "KORVELTokenizers/BPEModel.h"
#include "KORVELTokenizers/ConfigurationReading.h"
#include "KORVELTokenizers/KORVELTokenizerError.h"
#include "KORVELTokenizers/Normalizer.h"
#include "KORVELTokenizers/PostProcessor.h"
#include "KORVELTokenizers/PreTokenizer.h"
#include "KORVELTokenizers/TokenDecoder.h"
#include "KORVELTokenizers/TokenizerFileReader.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel {

using namespace tokenizers;

struct KORVELTokenizer::State {
    // Hands the vocabulary over as an rvalue, so file.vocabulary counts as spent afterwards. The
    // document stays in use: fromContents still reads the other components from it.
    explicit State(TokenizerFile& file)
        : model(requiredObject(file.document, "model", "tokenizer"), std::move(file.vocabulary), file.hasVocabulary, file.merges, file.hasMerges) {}

    BPEModel model;
    AddedVocabulary added;
    // This stage and the three after it may be null. Encoding skips a missing stage, and decoding
    // without a decoder joins the tokens with spaces.
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> preTokenizer;
    std::unique_ptr<PostProcessor> postProcessor;
    std::unique_ptr<TokenDecoder> decoder;
    std::optional<std::string> bosToken;
    std::optional<std::string> eosToken;
    std::optional<std::string> unknownToken;
    // The starting variables of each rendering: text under each named token, and a list under
    // "additional_special_tokens".
    nlohmann::json specialTokenVariables = nlohmann::json::object();
    std::optional<KORVELChatTemplate> chatTemplate;
    std::optional<KORVELChatTemplate> toolUseTemplate;
    std::int32_t vocabularySize = 0;
    std::int32_t textVocabularySize = 0;
    // Sorted and free of duplicates once loading ends.
    std::vector<std::int32_t> templateSpecialTokenIDs;
};

namespace {

nlohmann::json parseJSON(std::string_view text, const char* file) {
    // Refused while parsing, before a deep tree exists: nothing later walks an unbounded depth.
    const auto bounded = [file](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // The callback runs during parsing, so throwing here abandons the document at once. The
        // handler below catches only the library's own exceptions and does not reword this one.
        if (depth > static_cast<int>(maximumDocumentDepth)) {
            throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration,
                                       std::string(file) + " nests deeper than " + std::to_string(maximumDocumentDepth) + " levels");
        }
        // Returning true keeps the parsed value; false would drop it from the tree.
        return true;
    };
    try {
        return nlohmann::json::parse(text, bounded);
    } catch (const nlohmann::json::exception& error) {
        throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, std::string(file) + " is not valid JSON (" + error.what() + ")");
    }
}

// The bounds of the folder's text files, checked before anything is read.
constexpr std::uint64_t maximumTokenizerConfigurationBytes = 16ull << 20;  // tokenizer_config.json
constexpr std::uint64_t maximumChatTemplateBytes = 1ull << 20;          // chat_template.jinja

// The contents of an optional file of the folder: nothing when it does not exist; a file that
// exists but is no regular file or cannot be read is an error, not an absence, and so is one
// larger than `maximumBytes`. A FIFO standing in for the file is refused without waiting on it.
std::optional<std::string> readFile(const std::filesystem::path& path, std::uint64_t maximumBytes) {
    try {
        return readBoundedRegularFile(path, maximumBytes);
    } catch (const RegularFileError& error) {
        if (error.kind() == RegularFileError::Kind::missing) return std::nullopt;
        if (error.kind() == RegularFileError::Kind::tooLarge) {
            // The shift turns bytes back into whole MiB for the message: 16ull << 20 is shown as
            // 16.
            throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration,
                                       path.filename().string() + " is larger than " + std::to_string(maximumBytes >> 20) + " MiB");
        }
        // Every other failure ends up here too, such as a path that is no regular file, so this
        // kind does not prove that the file is absent.
        throw KORVELTokenizerError(KORVELTokenizerError::Kind::missingFile, path.filename().string());
    }
}

// Steps over one character at a time, ASCII bytes directly and longer sequences by their checked
// length. "aé" is the bytes 61 C3 A9, so the position goes 0, 1, 3 and the loop ends. Empty text
// is valid.
bool isValidUTF8(std::string_view text) {
    for (std::size_t position = 0; position < text.size();) {
        if (static_cast<unsigned char>(text[position]) < 0x80) {
            ++position;
            continue;
        }
        const std::size_t length = validSequenceLength(text, position);
        if (length == 0) return false;
        position += length;
    }
    return true;
}

}  // namespace

KORVELTokenizer::KORVELTokenizer(std::unique_ptr<const State> state) : state_(std::move(state)) {}
KORVELTokenizer::~KORVELTokenizer() = default;
KORVELTokenizer::KORVELTokenizer(KORVELTokenizer&&) noexcept = default;
KORVELTokenizer& KORVELTokenizer::operator=(KORVELTokenizer&&) noexcept = default;

// Only tokenizer.json is required. All files are read before anything is parsed, so an unreadable
// optional file fails the load even when the tokenizer itself is sound.
KORVELTokenizer KORVELTokenizer::load(const std::filesystem::path& folder, KORVELChatTemplateLimits limits) {
    const auto tokenizer = readFile(folder / "tokenizer.json", maximumTokenizerJSONBytes);
    if (!tokenizer) throw KORVELTokenizerError(KORVELTokenizerError::Kind::missingFile, "tokenizer.json");
    const auto configuration = readFile(folder / "tokenizer_config.json", maximumTokenizerConfigurationBytes);
    const auto chatTemplate = readFile(folder / "chat_template.jinja", maximumChatTemplateBytes);
    // A missing optional file becomes empty text, which fromContents treats as not given; an empty
    // file therefore counts as a missing one. The temporary strings live until the call returns,
    // so the views passed in stay valid throughout.
    return fromContents(*tokenizer, configuration.value_or(std::string()), chatTemplate.value_or(std::string()), limits);
}

KORVELTokenizer KORVELTokenizer::fromContents(std::string_view tokenizerJSON, std::string_view tokenizerConfiguration,
                                              std::string_view chatTemplate, KORVELChatTemplateLimits limits) {
    TokenizerFile file = readTokenizerFile(tokenizerJSON);
    if (!file.document.is_object()) throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, "tokenizer.json is not an object");
    auto state = std::make_unique<State>(file);
    const nlohmann::json& tokenizer = file.document;
    // A missing key and an explicit null look the same to the callers below. The null is static
    // because the lambda returns a reference, which must outlive the call.
    auto member = [&](const char* key) -> const nlohmann::json& {
        static const nlohmann::json null;
        const auto found = tokenizer.find(key);
        return found == tokenizer.end() ? null : *found;
    };
    state->added = AddedVocabulary(member("added_tokens"));
    state->normalizer = makeNormalizer(member("normalizer"));
    state->preTokenizer = makePreTokenizer(member("pre_tokenizer"));
    state->postProcessor = makePostProcessor(member("post_processor"));
    state->decoder = makeTokenDecoder(member("decoder"));
    // Encoding has no step that shortens its result, so a file that asks for truncation is refused
    // rather than encoded differently from what it says.
    if (const auto& truncation = member("truncation"); !truncation.is_null()) {
        throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "truncation");
    }

    std::int32_t largest = state->model.largestID();
    std::int32_t largestText = largest;
    for (const auto& token : state->added.tokens()) {
        largest = std::max(largest, token.id);
        if (!token.special) largestText = std::max(largestText, token.id);
    }
    // Sizes are the largest id plus one, not a count of tokens, so gaps in the numbering are
    // included. With a model ending at 99, an ordinary added token 100 and a special one 105,
    // vocabularySize is 106 and textVocabularySize is 101.
    state->vocabularySize = largest + 1;
    state->textVocabularySize = largestText + 1;
    state->unknownToken = state->model.unknownToken();

    // Stays an empty object without a configuration, so the lookups below simply find nothing.
    nlohmann::json configuration = nlohmann::json::object();
    if (!tokenizerConfiguration.empty()) {
        configuration = parseJSON(tokenizerConfiguration, "tokenizer_config.json");
        if (!configuration.is_object()) {
            throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, "tokenizer_config.json is not an object");
        }
    }
    // The special tokens reach templates as variables, the way model templates expect them.
    for (const char* key : {"bos_token", "eos_token", "unk_token", "pad_token", "sep_token", "cls_token", "mask_token"}) {
        if (const auto found = configuration.find(key); found != configuration.end()) {
            // An entry that yields no text leaves its variable unset instead of storing a null or
            // empty one.
            if (auto text = tokenText(*found)) state->specialTokenVariables[key] = *text;
        }
    }
    if (const auto found = configuration.find("additional_special_tokens"); found != configuration.end() && found->is_array()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& item : *found) {
            if (auto text = tokenText(item)) list.push_back(*text);
        }
        state->specialTokenVariables["additional_special_tokens"] = std::move(list);
    }
    // Only for keys filled by the loop above, which hold text. Asking for
    // "additional_special_tokens" would throw, because its value is a list.
    auto variable = [&](const char* key) -> std::optional<std::string> {
        const auto found = state->specialTokenVariables.find(key);
        if (found == state->specialTokenVariables.end()) return std::nullopt;
        return found->get<std::string>();
    };
    state->bosToken = variable("bos_token");
    state->eosToken = variable("eos_token");
    // The configuration wins over the model's own unknown token. One known only to the model is
    // kept here but does not become an "unk_token" variable for templates.
    if (auto unknown = variable("unk_token")) state->unknownToken = unknown;

    // Views into `chatTemplate` and `configuration`, so neither may be changed or destroyed before
    // the scan below has finished.
    std::vector<std::string_view> templateSources;
    // A separate template text takes full precedence: the configuration's "chat_template" is then
    // not looked at, and no tool template is loaded from it. Each emplace compiles at once, so a
    // template with a syntax error fails the load and not the first rendering.
    if (!chatTemplate.empty()) {
        state->chatTemplate.emplace(chatTemplate, limits);
        templateSources.push_back(chatTemplate);
    } else if (const auto found = configuration.find("chat_template"); found != configuration.end()) {
        if (found->is_string()) {
            state->chatTemplate.emplace(found->get_ref<const std::string&>(), limits);
            templateSources.push_back(found->get_ref<const std::string&>());
        } else if (found->is_array()) {
            // Named templates: "default" for conversations, "tool_use" when tools are given.
            for (const auto& entry : *found) {
                // Each entry must be well formed, even one whose name is not used below. The
                // contains() tests have to come first, because operator[] on a const object
                // requires the key to exist.
                if (!entry.is_object() || !entry.contains("name") || !entry.contains("template") || !entry["name"].is_string() ||
                    !entry["template"].is_string()) {
                    throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, "a named chat template lacks its name or text");
                }
                const std::string& name = entry["name"].get_ref<const std::string&>();
                // When a name occurs twice, the later entry replaces the earlier template.
                if (name == "default") state->chatTemplate.emplace(entry["template"].get_ref<const std::string&>(), limits);
                if (name == "tool_use") state->toolUseTemplate.emplace(entry["template"].get_ref<const std::string&>(), limits);
                if (name == "default" || name == "tool_use") templateSources.push_back(entry["template"].get_ref<const std::string&>());
            }
        } else if (!found->is_null()) {
            throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, "\"chat_template\" is neither text nor a list");
        }
    }
    // A special token a prompt may hold: one the template writes as literal text, or a named one
    // it writes through its variable.
    std::vector<std::int32_t>& written = state->templateSpecialTokenIDs;
    for (const auto& token : state->added.tokens()) {
        // An empty content has to be skipped, since find() reports an empty string in every source
        // and the token would count as written.
        if (!token.special || token.content.empty()) continue;
        for (std::string_view source : templateSources) {
            if (source.find(token.content) == std::string_view::npos) continue;
            written.push_back(token.id);
            break;
        }
    }
    // These are included whether or not a template mentions them, and need not be flagged special.
    // The added tokens are asked first, then the model; a name known to neither is left out.
    for (const auto& named : {state->bosToken, state->eosToken, state->unknownToken}) {
        if (!named) continue;
        auto id = state->added.tokenToID(*named);
        if (!id) id = state->model.tokenToID(*named);
        if (id) written.push_back(*id);
    }
    // Sorting has to come first because std::unique removes only neighbouring duplicates: 7, 2, 7
    // becomes 2, 7, 7 and then 2, 7.
    std::sort(written.begin(), written.end());
    written.erase(std::unique(written.begin(), written.end()), written.end());
    return KORVELTokenizer(std::move(state));
}

std::vector<std::int32_t> KORVELTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    const State& state = *state_;
    std::string repaired;
    // Repair comes before any splitting, so all offsets below refer to the repaired text.
    // `repaired` is declared outside this block because `text` goes on viewing it until the end of
    // the method.
    if (!isValidUTF8(text)) {
        repaired = lossyUTF8(text);
        text = repaired;
    }
    std::vector<std::int32_t> ids;
    // A starting capacity of about one id per three bytes, 104 for 300 bytes; longer results just
    // grow the vector.
    ids.reserve(text.size() / 3 + 4);
    std::vector<AddedVocabulary::Segment> segments;
    std::vector<AddedVocabulary::Segment> inner;
    // First of two passes. This one sees the text as given; the one in the loop, with true, sees
    // each remaining stretch after normalisation.
    state.added.split(text, false, segments);
    BPEModel::Scratch scratch;
    PieceList pieces;
    PieceList words;
    std::string normalized;
    for (const auto& segment : segments) {
        // An id of zero or more marks an added token, which goes straight to the output and
        // bypasses the normaliser and the model. Plain text carries a negative id.
        if (segment.id >= 0) {
            ids.push_back(segment.id);
            continue;
        }
        // Copied because the normaliser edits in place and may change the length. The offsets in
        // `inner` therefore refer to `normalized`, not to `text`.
        normalized.assign(text.substr(segment.start, segment.end - segment.start));
        if (state.normalizer) state.normalizer->normalize(normalized);
        inner.clear();
        if (state.added.hasNormalizedTokens()) {
            state.added.split(normalized, true, inner);
        } else if (!normalized.empty()) {
            // Without a second pass the whole stretch is one plain part; a stretch normalised to
            // nothing adds no part and so no ids.
            inner.push_back({0, normalized.size(), -1});
        }
        for (const auto& part : inner) {
            if (part.id >= 0) {
                ids.push_back(part.id);
                continue;
            }
            pieces.clear();
            pieces.add(std::string_view(normalized).substr(part.start, part.end - part.start));
            const PieceList* source = &pieces;
            if (state.preTokenizer) {
                // The last argument is true only for the very beginning of the input. When a
                // three-byte added token comes first, the text after it starts at 3 and gets
                // false. Without a pre-tokenizer the part goes to the model as a single piece.
                state.preTokenizer->apply(pieces, words, segment.start == 0 && part.start == 0);
                source = &words;
            }
            for (std::size_t index = 0; index < source->size(); ++index) state.model.tokenize((*source)[index], ids, scratch);
        }
    }
    // Runs once over the complete list, not per segment, so its additions apply to the whole
    // input.
    if (addSpecialTokens && state.postProcessor) state.postProcessor->process(ids);
    return ids;
}

KORVELDecodedText KORVELTokenizer::decodeReportingIncomplete(std::span<const std::int32_t> ids, bool skipSpecialTokens) const {
    const State& state = *state_;
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (const std::int32_t id : ids) {
        // Added tokens take precedence over a model entry with the same id. A skipped special
        // token does not fall through to the model, and an id known to neither contributes
        // nothing.
        if (const auto* added = state.added.token(id)) {
            if (!(skipSpecialTokens && added->special)) tokens.push_back(added->content);
        } else if (const std::string* entry = state.model.idToToken(id)) {
            tokens.push_back(*entry);
        }
    }
    std::string text;
    if (state.decoder) {
        // The decoder rewrites the list in place and takes care of spacing, so its results are
        // joined without separators. With no decoder, "a" and "b" give "a b".
        state.decoder->decode(tokens);
        for (const auto& token : tokens) text += token;
    } else {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0) text.push_back(' ');
            text += tokens[i];
        }
    }
    if (isValidUTF8(text)) return {std::move(text), false};
    // Has to look at the raw bytes: once repaired, the text no longer shows whether it broke off
    // inside a character. For example, a token sequence may end after E2 82, the first two of the
    // three bytes of "€".
    const bool incomplete = tokenizers::endsWithIncompleteSequence(text);
    return {lossyUTF8(text), incomplete};
}

std::string KORVELTokenizer::decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const {
    return decodeReportingIncomplete(ids, skipSpecialTokens).text;
}

std::optional<std::int32_t> KORVELTokenizer::tokenToID(std::string_view token) const {
    // Same precedence as in decoding, so a text present in both places gives the added token's id.
    if (auto id = state_->added.tokenToID(token)) return id;
    return state_->model.tokenToID(token);
}

// Gives the stored entry without running the decoder, so it can differ from what decode returns
// for the same id.
std::optional<std::string> KORVELTokenizer::idToToken(std::int32_t id) const {
    if (const auto* added = state_->added.token(id)) return added->content;
    if (const std::string* entry = state_->model.idToToken(id)) return *entry;
    return std::nullopt;
}

std::int32_t KORVELTokenizer::vocabularySize() const { return state_->vocabularySize; }
std::int32_t KORVELTokenizer::textVocabularySize() const { return state_->textVocabularySize; }
const std::vector<std::int32_t>& KORVELTokenizer::templateSpecialTokenIDs() const { return state_->templateSpecialTokenIDs; }

// False for ids found only in the model and for unknown ids, since only added tokens carry the
// flag.
bool KORVELTokenizer::isSpecialToken(std::int32_t id) const {
    const auto* added = state_->added.token(id);
    return added && added->special;
}

const std::optional<std::string>& KORVELTokenizer::bosToken() const { return state_->bosToken; }
const std::optional<std::string>& KORVELTokenizer::eosToken() const { return state_->eosToken; }
const std::optional<std::string>& KORVELTokenizer::unknownToken() const { return state_->unknownToken; }
// Looked up on each call. The result can be empty although bosToken() has text, when neither
// vocabulary contains that text; the two methods below behave alike.
std::optional<std::int32_t> KORVELTokenizer::bosTokenID() const { return state_->bosToken ? tokenToID(*state_->bosToken) : std::nullopt; }
std::optional<std::int32_t> KORVELTokenizer::eosTokenID() const { return state_->eosToken ? tokenToID(*state_->eosToken) : std::nullopt; }
std::optional<std::int32_t> KORVELTokenizer::unknownTokenID() const {
    return state_->unknownToken ? tokenToID(*state_->unknownToken) : std::nullopt;
}

bool KORVELTokenizer::hasChatTemplate() const { return state_->chatTemplate.has_value() || state_->toolUseTemplate.has_value(); }

std::string KORVELTokenizer::renderChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                                const nlohmann::ordered_json& additionalContext, bool addGenerationPrompt) const {
    const State& state = *state_;
    // Only null means no tools; an empty list still selects the tool template.
    const bool withTools = !tools.is_null();
    // Falls back to the default template when tools are given but no tool template exists. The
    // reverse does not hold: with only a tool template and null tools nothing is chosen and the
    // call throws.
    const KORVELChatTemplate* chosen = withTools && state.toolUseTemplate ? &*state.toolUseTemplate
                                       : state.chatTemplate                ? &*state.chatTemplate
                                                                           : nullptr;
    if (!chosen) throw KORVELTokenizerError(KORVELTokenizerError::Kind::missingChatTemplate);
    // A copy, so what a caller adds for one rendering never reaches the shared state.
    nlohmann::ordered_json variables = state.specialTokenVariables;
    variables["documents"] = nullptr;
    // The order of assignment sets precedence. Additional context may replace a special token or
    // "documents", but a "messages", "tools" or "add_generation_prompt" in it is overwritten
    // below. Anything other than an object is ignored, as it has no keys to iterate.
    if (additionalContext.is_object()) {
        for (auto it = additionalContext.begin(); it != additionalContext.end(); ++it) variables[it.key()] = it.value();
    }
    variables["messages"] = messages;
    variables["tools"] = tools;
    variables["add_generation_prompt"] = addGenerationPrompt;
    return chosen->render(variables);
}

std::vector<std::int32_t> KORVELTokenizer::applyChatTemplate(const nlohmann::ordered_json& messages,
                                                             const nlohmann::ordered_json& tools,
                                                             const nlohmann::ordered_json& additionalContext,
                                                             bool addGenerationPrompt) const {
    // The template writes its special tokens as text, which encode recognises as added tokens.
    // Passing true would let the post-processor add its own on top, for instance a second
    // beginning-of-text token.
    return encode(renderChatTemplate(messages, tools, additionalContext, addGenerationPrompt), false);
}

}  // namespace korvel
