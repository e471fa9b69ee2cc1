/*
 * Turns the text of a request configuration into one canonical form, or throws, by parsing it,
 * checking the keys it may hold and writing the parsed value back out. Making, decoding and
 * validating a request all run through canonicalText, where a flag decides whether tools and
 * schemas are also compiled into grammars. Order matters there: tools are read first, because the
 * tool choice is checked against their names and the response format against the resulting choice.
 * The payload fingerprint hashes the kept text byte for byte, so two spellings of the same
 * settings would give different digests if the canonical step were skipped.
 */
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"

#include <cfloat>
#include <cmath>
#include <set>

#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"
#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"
#include "KORVELCore/Sessions/KORVELRequestFingerprint.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

const std::string& RuntimeBrightArcRequest::revision() { return BrightArcPinnedModel::production().revision; }

namespace {

[[noreturn]] void refuse() { throw RuntimeContractError(RuntimeContractError::Case::invalidCommand); }

// The argument is evaluated before the call, so callers put a null or type test to the left of &&
// and let short-circuiting protect the access on its right.
void require(bool condition) {
    if (!condition) refuse();
}

// Refuses unknown keys only. A missing key passes, and so does an empty object, so callers test
// for the keys they need themselves.
bool keysWithin(const JSON& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& item : object.items()) {
        bool known = false;
        for (const auto key : allowed) known = known || item.key() == key;
        if (!known) return false;
    }
    return true;
}

// The pointer refers into `object` and is valid only while that object lives unchanged. An absent
// key gives nullptr, but a key written as null gives a pointer to a JSON null, which then fails
// the type checks: "stop": null is refused, while leaving "stop" out is accepted.
const JSON* member(const JSON& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A finite JSON number (never a Boolean) as a double.
std::optional<double> numberValue(const JSON& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// An absent value passes. Both ends are inclusive unless `lowExclusive` is set: with 0, 1 and
// true, as for topP, 0 is refused and 1 is accepted.
void requireNumberIn(const JSON* value, double low, double high, bool lowExclusive = false) {
    if (value == nullptr) return;
    const auto number = numberValue(*value);
    require(number && (lowExclusive ? *number > low : *number >= low) && *number <= high);
}

// Catches values that are positive as a double but not as a float: 1e-60 passes a range check
// above 0, yet rounds to 0 in single precision and is refused here. The optional is dereferenced
// untested, so requireNumberIn must have accepted the same value first.
void requirePositiveAsFloat(const JSON* value) {
    if (value == nullptr) return;
    const auto single = static_cast<float>(*numberValue(*value));
    require(std::isfinite(single) && single > 0);
}

void requireBoolean(const JSON* value) { require(value == nullptr || value->is_boolean()); }

// Counts bytes, not characters, so "é" counts as 2. The value must already be known to be a
// string, or get_ref throws a JSON library error instead of a contract error.
std::size_t utf8Bytes(const JSON& string) { return string.get_ref<const JSON::string_t&>().size(); }

// The object held as text in a string field, read with the bounded parser (whose errors pass
// through); anything but an object is a contract fault.
KORVELFlashJSON boundedObject(const JSON& text) {
    require(text.is_string());
    KORVELFlashJSON value = KORVELFlashJSON::parse(text.get_ref<const JSON::string_t&>());
    require(value.object() != nullptr);
    return value;
}

// Has the shape of the callback that the tool envelope and the grammar constructor take, so both
// apply the same memory check.
void guardMemory(std::uint64_t bytes) { KORVELFlashJSONSchema::requireAvailableMemory(bytes); }

// Returns the tools in declared order for the tool choice and envelope checks that follow. An
// empty array is accepted and gives an empty list, which later code treats exactly like absent
// tools.
std::vector<KORVELFlashFunction> checkTools(const JSON& tools) {
    require(tools.is_array() && tools.size() <= KORVELFlashJSONSchema::maximumTools);
    std::vector<KORVELFlashFunction> functions;
    std::set<std::string> names;
    for (const auto& tool : tools) {
        require(tool.is_object() && keysWithin(tool, {"name", "description", "parametersJSON", "strict"}));
        const JSON* name = member(tool, "name");
        const JSON* description = member(tool, "description");
        const JSON* parameters = member(tool, "parametersJSON");
        const JSON* strict = member(tool, "strict");
        require(name != nullptr && name->is_string() && KORVELFlashFunction::validName(name->get_ref<const JSON::string_t&>()));
        // insert reports false for a name already present, so two tools cannot share one; a
        // "function:" choice therefore points to a single tool.
        require(names.insert(name->get<std::string>()).second);
        require(description != nullptr && description->is_string());
        require(parameters != nullptr);
        KORVELFlashJSON schema = boundedObject(*parameters);
        // Must come before the get<bool>() below, which relies on the type being right. An absent
        // "strict" counts as true.
        requireBoolean(strict);
        functions.push_back({name->get<std::string>(), description->get<std::string>(), std::move(schema),
                             strict ? strict->get<bool>() : true});
    }
    return functions;
}

// Returns the choice in force, filling in the default when the key is absent: "none" without
// tools, "auto" with them. An explicit "auto" is accepted even without tools, but "required" and a
// named function both need a declared tool.
std::string checkToolChoice(const JSON* choice, const std::vector<KORVELFlashFunction>& functions) {
    if (choice == nullptr) return functions.empty() ? "none" : "auto";
    require(choice->is_string());
    const std::string& text = choice->get_ref<const JSON::string_t&>();
    if (text == "none" || text == "auto") return text;
    if (text == "required") {
        require(!functions.empty());
        return text;
    }
    require(text.starts_with("function:"));
    // 9 is the length of "function:", so "function:lookup" leaves "lookup", which must match a
    // declared name exactly.
    const std::string_view name = std::string_view(text).substr(9);
    bool declared = false;
    for (const auto& function : functions) declared = declared || function.name == name;
    require(declared);
    return text;
}

void checkResponseFormat(const JSON& format, bool toolsDeclared, const std::string& effectiveChoice, bool compile) {
    require(format.is_object() && keysWithin(format, {"kind", "name", "schemaJSON", "strict"}));
    // Tools and a response format can be sent together only if the choice is "none". Declaring
    // tools without a choice yields "auto", so adding a response format to that request is
    // refused.
    require(!toolsDeclared || effectiveChoice == "none");
    const JSON* kind = member(format, "kind");
    require(kind != nullptr && kind->is_string());
    const JSON* name = member(format, "name");
    require(name == nullptr || (name->is_string() && KORVELFlashFunction::validName(name->get_ref<const JSON::string_t&>())));
    requireBoolean(member(format, "strict"));
    const JSON* schemaText = member(format, "schemaJSON");
    if (*kind == "json_object") {
        // A schema is forbidden for "json_object" and mandatory for "json_schema", whereas "name"
        // and "strict" are accepted with either kind.
        require(schemaText == nullptr);
    } else if (*kind == "json_schema") {
        require(schemaText != nullptr);
        const KORVELFlashJSON schema = boundedObject(*schemaText);
        if (compile) {
            // Built only so that a schema that cannot be compiled throws; the grammar is then
            // discarded. When `compile` is false the schema has still been parsed and shown to be
            // an object.
            const KORVELFlashJSONGrammar grammar(schema, guardMemory);
        }
    } else {
        refuse();
    }
}

// Walks the conversation in order, keeping in `pending` the call IDs that still await a tool
// reply. An assistant message calling a and b makes it {a, b}; replies for b and then a empty it
// again, in either order. Any other message arriving while it holds an ID is refused.
void checkMessages(const JSON& messages) {
    require(messages.is_array());
    std::set<std::string> seenCallIDs;
    std::set<std::string> pending;
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const JSON& message = messages[index];
        require(message.is_object() &&
                keysWithin(message, {"role", "content", "toolCalls", "toolCallID", "reasoningContent"}));
        const JSON* role = member(message, "role");
        require(role != nullptr && role->is_string());
        const std::string& roleText = role->get_ref<const JSON::string_t&>();
        require(roleText == "system" || roleText == "user" || roleText == "assistant" || roleText == "tool");
        const JSON* content = member(message, "content");
        require(content != nullptr && content->is_string());
        // A system message is optional, but may stand only at the very start.
        require(roleText != "system" || index == 0);
        const JSON* reasoning = member(message, "reasoningContent");
        require(reasoning == nullptr || (roleText == "assistant" && reasoning->is_string()));
        const JSON* calls = member(message, "toolCalls");
        const JSON* callID = member(message, "toolCallID");
        if (roleText == "tool") {
            require(calls == nullptr && callID != nullptr && callID->is_string());
            // erase returns 0 for an ID that was never called or has already been answered, so
            // each reply must match one open call.
            require(pending.erase(callID->get<std::string>()) == 1);
            continue;
        }
        require(callID == nullptr && pending.empty());
        if (calls == nullptr) continue;
        require(roleText == "assistant" && calls->is_array() && !calls->empty());
        for (const auto& call : *calls) {
            require(call.is_object() && keysWithin(call, {"id", "name", "argumentsJSON"}));
            const JSON* id = member(call, "id");
            const JSON* name = member(call, "name");
            const JSON* arguments = member(call, "argumentsJSON");
            require(id != nullptr && id->is_string() && utf8Bytes(*id) >= 1 && utf8Bytes(*id) <= 128);
            // `seenCallIDs` is never cleared, so an ID cannot be reused later in the conversation
            // even after its call was answered.
            require(seenCallIDs.insert(id->get<std::string>()).second);
            require(name != nullptr && name->is_string() && KORVELFlashFunction::validName(name->get_ref<const JSON::string_t&>()));
            require(arguments != nullptr);
            // Called only for its checks: the arguments must parse as an object, and the parsed
            // value is dropped.
            boundedObject(*arguments);
            pending.insert(id->get<std::string>());
        }
    }
    // Refuses a conversation that ends while a call is still unanswered; the loop itself notices
    // this only when another message follows.
    require(pending.empty());
}

std::string canonicalText(std::string_view text, bool compileGrammars) {
    // Checked before parsing, so oversized text costs no parse.
    require(text.size() <= RuntimeBrightArcRequest::maximumConfigurationBytes);
    const JSON configuration = readJSON(text, {.requireContainerAtTop = true});
    require(configuration.is_object());
    require(keysWithin(configuration, {"messages", "tools", "temperature", "topP", "topK", "minP", "seed",
                                       "frequencyPenalty", "presencePenalty", "repetitionPenalty", "stop",
                                       "enableThinking", "reasoningEffort", "preserveThinking", "responseFormat",
                                       "toolChoice", "parallelToolCalls"}));
    const auto at = [&](std::string_view key) { return member(configuration, key); };

    // The Booleans are checked first because get<bool>() is later called on "enableThinking" and
    // "parallelToolCalls" without another type test.
    requireBoolean(at("enableThinking"));
    requireBoolean(at("preserveThinking"));
    requireBoolean(at("parallelToolCalls"));

    requireNumberIn(at("temperature"), 0, 2);
    requireNumberIn(at("topP"), 0, 1, true);
    requireNumberIn(at("minP"), 0, 1);
    requireNumberIn(at("frequencyPenalty"), -2, 2);
    requireNumberIn(at("presencePenalty"), -2, 2);
    requireNumberIn(at("repetitionPenalty"), 0, FLT_MAX, true);
    requirePositiveAsFloat(at("topP"));
    requirePositiveAsFloat(at("repetitionPenalty"));

    if (const JSON* topK = at("topK")) {
        const auto number = numberValue(*topK);
        // Whole by value rather than by spelling: 40 and 40.0 pass and 40.5 does not. Zero is
        // allowed.
        require(number && *number >= 0 && *number <= 248320 && std::round(*number) == *number);
    }
    if (const JSON* seed = at("seed")) {
        // Whole numbers only, as written: 5.0 or 5e0 is not the text of an unsigned integer.
        require(seed->is_number_unsigned() || (seed->is_number_integer() && seed->get<std::int64_t>() >= 0));
    }
    if (const JSON* effort = at("reasoningEffort")) {
        require(effort->is_string() && (*effort == "low" || *effort == "medium" || *effort == "xhigh"));
        const JSON* thinking = at("enableThinking");
        // An effort needs "enableThinking" to be present and true; leaving the switch out is
        // refused just like false.
        require(thinking != nullptr && thinking->get<bool>());
    }
    if (const JSON* stop = at("stop")) {
        // An empty list is accepted, but an empty stop string is not.
        require(stop->is_array() && stop->size() <= 4);
        for (const auto& item : *stop) require(item.is_string() && utf8Bytes(item) >= 1 && utf8Bytes(item) <= 65536);
    }

    std::vector<KORVELFlashFunction> functions;
    if (const JSON* tools = at("tools")) functions = checkTools(*tools);
    const std::string effectiveChoice = checkToolChoice(at("toolChoice"), functions);
    if (compileGrammars && !functions.empty()) {
        // Proves the declared tools compile; the configuration itself is not changed.
        const JSON* parallel = at("parallelToolCalls");
        // The envelope is built with "auto" whatever choice was sent, so the tools are compiled
        // even when the choice is "none". Absent "parallelToolCalls" counts as true.
        const KORVELFlashJSON envelope =
            KORVELFlashJSONSchema::toolEnvelope(functions, "auto", parallel ? parallel->get<bool>() : true, guardMemory);
        KORVELFlashJSONGrammar grammar(envelope, guardMemory);
    }
    if (const JSON* format = at("responseFormat")) checkResponseFormat(*format, !functions.empty(), effectiveChoice, compileGrammars);
    if (const JSON* messages = at("messages")) checkMessages(*messages);

    std::string written = canonicalJSONText(configuration);
    // The written text can differ in length from the input, so the limit is applied to it as well.
    require(written.size() <= RuntimeBrightArcRequest::maximumConfigurationBytes);
    return written;
}

}  // namespace

std::string RuntimeBrightArcRequest::canonical(std::string_view configurationJSON) {
    return canonicalText(configurationJSON, true);
}

std::string RuntimeBrightArcRequest::canonicalForReading(std::string_view configurationJSON) {
    return canonicalText(configurationJSON, false);
}

RuntimeBrightArcRequest RuntimeBrightArcRequest::make(std::string_view configurationJSON) {
    return RuntimeBrightArcRequest{canonical(configurationJSON)};
}

void RuntimeBrightArcRequest::validate() const {
    // Repeats the full check, grammar compiles included, so it can fail for lack of memory on text
    // that was decoded without trouble. Text that is valid but spaced or ordered differently is
    // refused too.
    if (canonical(configurationJSON) != configurationJSON) refuse();
}

// Parses the text on each call and does not need it to be canonical, so it also answers for a
// field that was filled in directly.
bool RuntimeBrightArcRequest::thinkingEnabled() const {
    try {
        const JSON configuration = readJSON(configurationJSON, {.requireContainerAtTop = true});
        if (!configuration.is_object()) return false;
        const auto found = configuration.find("enableThinking");
        return found != configuration.end() && found->is_boolean() && found->get<bool>();
    } catch (const JSONReaderError&) {
        return false;
    }
}

// Builds the digest in layers: payload first, then the configuration, then the instructions. Each
// layer hashes its own label, the digest so far and the new text, separated by NUL bytes. With
// neither optional present the payload digest is returned as it is. Changing a label, a separator
// or the order changes the result, so both sides of a comparison must use the same scheme.
std::string RuntimeBrightArcRequest::payloadFingerprint(std::string_view prompt, const std::vector<RuntimeMediaReference>& media,
                                                        const std::optional<RuntimeBrightArcRequest>& configuration,
                                                        const std::optional<std::string>& instructions) {
    std::string digest = KORVELRequestFingerprint::transmittedPayloadSHA256(prompt, media);
    // Built by length because a "\0" literal would convert to an empty string and the separators
    // would vanish.
    const std::string nul(1, '\0');
    if (configuration) {
        digest = SHA256::hex("KORVEL-BrightArc-v1" + nul + digest + nul + configuration->configurationJSON);
    }
    if (instructions) {
        // The byte count precedes the text, so five-byte instructions contribute "5", a NUL and
        // then the text. The test is for presence, so present but empty instructions still add a
        // layer.
        digest = SHA256::hex("KORVEL-Companion-instructions-v1" + nul + digest + nul + std::to_string(instructions->size()) + nul +
                             *instructions);
    }
    return digest;
}

JSON toJSON(const RuntimeBrightArcRequest& request) {
    return JSONObjectWriter().field("configurationJSON", request.configurationJSON).take();
}

void fromJSON(const JSON& json, RuntimeBrightArcRequest& out) {
    const JSONObjectReader reader(json);
    // The right-hand side is completed before the assignment, so a failure leaves `out` unchanged.
    out = RuntimeBrightArcRequest{RuntimeBrightArcRequest::canonicalForReading(reader.required<std::string>("configurationJSON"))};
}

}  // namespace korvel
