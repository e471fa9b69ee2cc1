/*
 * Splits a finished model output into answer text, reasoning and tool calls, and turns XML
 * parameter text into typed JSON values. parse() runs one Reader over the text; its methods share
 * a byte cursor, and each taking method starts at the cursor and leaves it just past what it
 * consumed. read() hands a call block to readCall(), which picks the XML or JSON form, requires
 * the closing tag and validates the arguments. For XML, a KORVELFlashXMLSchemaContext finds which
 * JSON types a parameter may have. Faults in the output throw through reject(), while reference
 * trouble in a schema throws KORVELFlashError.
 */
#include "KORVELBrightArcNative/KORVELFlashToolResponse.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"

namespace korvel::brightarc {

namespace {

using Reason = KORVELFlashFunctionOutputRejectionReason;

// Being [[noreturn]], it lets callers use a pointer or optional straight after the check that
// rejects a missing one.
[[noreturn]] void reject(Reason reason) { throw KORVELFlashFunctionCallingError::invalidOutput(reason); }

// functionOpen and parameterOpen stop at the equals sign because a name follows, which the reader
// takes up to the next ">".
constexpr std::string_view thinkOpen = "<think>";
constexpr std::string_view thinkClose = "</think>";
constexpr std::string_view callOpen = "<tool_call>";
constexpr std::string_view callClose = "</tool_call>";
constexpr std::string_view functionOpen = "<function=";
constexpr std::string_view functionClose = "</function>";
constexpr std::string_view parameterOpen = "<parameter=";
constexpr std::string_view parameterClose = "</parameter>";
// Text that looks like a call marker outside a call block.
constexpr std::string_view strayMarkers[] = {"<tool_call", "</tool_call>", "</think>", "<function",
                                             "<parameter", "</function",   "</parameter"};

// Null both when the value is not an object and when the key is absent, so callers handle the two
// alike. The pointer reaches into `value` and is valid no longer than it.
const KORVELFlashJSON* member(const KORVELFlashJSON& value, std::string_view key) {
    const auto* object = value.object();
    if (object == nullptr) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

// A whole number is reported as "number", not "integer". A schema with the constant 3 therefore
// yields {"number"}, which typedXMLValue() also matches against 3.5; the constant itself is left
// to the validation in readCall().
std::string typeName(const KORVELFlashJSON& value) {
    switch (value.kind()) {
    case KORVELFlashJSON::Case::object: return "object";
    case KORVELFlashJSON::Case::array: return "array";
    case KORVELFlashJSON::Case::string: return "string";
    case KORVELFlashJSON::Case::number: return "number";
    case KORVELFlashJSON::Case::boolean: return "boolean";
    case KORVELFlashJSON::Case::null: return "null";
    }
    return "null";
}

// The value of JSON text, or nothing when it does not read.
std::optional<KORVELFlashJSON> parsed(std::string_view text) {
    // Both JSON error types become an empty result, so each caller can reject with the reason that
    // fits its own place. Other exceptions pass through.
    try {
        return KORVELFlashJSON::parse(text);
    } catch (const KORVELFlashError&) {
    } catch (const JSONReaderError&) {
    }
    return std::nullopt;
}

// These two concern the tool's schema, so they throw KORVELFlashError, where reject() reports a
// fault in the model's output.
[[noreturn]] void complexity() { throw KORVELFlashError("tool_schema_reference_complexity"); }
[[noreturn]] void unsupportedReference() { throw KORVELFlashError("unsupported_tool_schema_reference"); }

// One pass over the output with a cursor.
class Reader {
public:
    // Keeps views and references without copying, so the output, function list, guard and stop
    // token must outlive the reader.
    Reader(std::string_view output, const std::vector<KORVELFlashFunction>& functions, std::string_view choice,
           bool parallel, std::string_view finish, const BeforeAllocation& guard, const std::stop_token& stop)
        : text_(output), functions_(functions), choice_(choice), parallel_(parallel), finish_(finish), guard_(guard),
          stop_(stop) {}

    KORVELFlashToolResponse read() {
        KORVELFlashToolResponse response;
        // Each round copies the text before the next "<" to the content, then decides what that
        // "<" begins. "a < b" adds "a ", then the lone "<" as ordinary text, then " b".
        while (at_ < text_.size()) {
            const std::size_t marker = text_.find('<', at_);
            const std::size_t plainEnd = marker == std::string_view::npos ? text_.size() : marker;
            response.content.append(text_.substr(at_, plainEnd - at_));
            at_ = plainEnd;
            if (at_ == text_.size()) break;
            if (startsWith(thinkOpen)) {
                // The first "</think>" closes the block, so blocks do not nest, and a "<think>" or
                // "<tool_call>" inside one is plain reasoning text.
                const std::size_t close = text_.find(thinkClose, at_ + thinkOpen.size());
                if (close == std::string_view::npos) {
                    if (finish_ != "length") reject(Reason::incompleteThoughtChannel);
                    response.reasoning.append(text_.substr(at_ + thinkOpen.size()));
                    at_ = text_.size();
                    break;
                }
                response.reasoning.append(text_.substr(at_ + thinkOpen.size(), close - at_ - thinkOpen.size()));
                at_ = close + thinkClose.size();
                continue;
            }
            if (startsWith(callOpen)) {
                // Refused at the opening tag, so under "length" even a complete call block rejects
                // the output.
                if (finish_ == "length") reject(Reason::outputTokenLimit);
                at_ += callOpen.size();
                response.calls.push_back(readCall());
                // Counted after the call is read, so a malformed second call is rejected for its
                // own fault rather than for the limit.
                if (!parallel_ && response.calls.size() > 1) reject(Reason::callCountLimit);
                continue;
            }
            // Must come after the two opening tags are tried: "<tool_call" is also the start of a
            // proper "<tool_call>", and testing it earlier would reject every call.
            for (const auto stray : strayMarkers) {
                if (startsWith(stray)) reject(Reason::unexpectedToolMarker);
            }
            response.content.push_back(text_[at_++]);
        }
        // "required" and "function:<name>" both need at least one call. Whether a call has the
        // right name was settled in validateChoice().
        if (choice_ != "auto" && choice_ != "none" && response.calls.empty()) reject(Reason::requiredCallMissing);
        return response;
    }

private:
    // The cursor may equal the text's size; the rest is then empty and no marker matches.
    bool startsWith(std::string_view marker) const { return text_.substr(at_).starts_with(marker); }

    void skipWhitespace() {
        while (at_ < text_.size()) {
            // Decodes into a local offset and commits it only for whitespace, so multi-byte spaces
            // are skipped whole and the cursor rests on the first other character.
            std::size_t next = at_;
            if (!unicode::isWhitespace(unicode::decodeNext(text_, next))) return;
            at_ = next;
        }
    }

    // The result points into the caller's function list. An ill-formed name gives null just as an
    // unlisted one does.
    const KORVELFlashFunction* offered(std::string_view name) const {
        if (!KORVELFlashFunction::validName(name)) return nullptr;
        const auto found = std::find_if(functions_.begin(), functions_.end(), [&](const auto& f) { return f.name == name; });
        return found == functions_.end() ? nullptr : &*found;
    }

    // "none" matches neither accepting branch, so any call under it is refused. "function:" is
    // nine bytes long, hence "function:lookup" is compared as "lookup".
    void validateChoice(std::string_view name) const {
        if (choice_ == "auto" || choice_ == "required") return;
        if (choice_.starts_with("function:") && choice_.substr(9) == name) return;
        reject(Reason::toolChoiceViolation);
    }

    // A call block after "<tool_call>", through its "</tool_call>".
    KORVELFlashToolCall readCall() {
        skipWhitespace();
        std::string name;
        KORVELFlashJSON arguments;
        if (startsWith(functionOpen)) {
            at_ += functionOpen.size();
            std::tie(name, arguments) = takeXMLFunction();
        } else {
            std::tie(name, arguments) = takeJSONCall();
        }
        skipWhitespace();
        // Tested before the arguments are checked, so an unclosed block is reported as such even
        // when its arguments are wrong too.
        if (!startsWith(callClose)) reject(Reason::missingCallTerminator);
        at_ += callClose.size();
        // The JSON form can deliver any value here, such as "arguments": 5, so the object check
        // for it is made at this point.
        if (arguments.object() == nullptr || !arguments.bounded()) reject(Reason::argumentsNotObject);
        const KORVELFlashFunction* function = offered(name);
        if (function == nullptr) reject(Reason::unknownFunction);
        // Both call forms meet the full schema here. The XML path depends on it, because
        // typedXMLValue() looks at a parameter's top-level type alone and not at nested members or
        // other limits.
        KORVELFlashJSONSchema::validate(arguments, function->parameters, guard_, stop_);
        return KORVELFlashToolCall(KORVELFlashToolResponse::newCallID(), name, arguments.json());
    }

    // The text of one balanced JSON object starting at the cursor.
    std::string_view takeJSONObject() {
        if (!startsWith("{")) reject(Reason::argumentsNotObject);
        const std::size_t start = at_;
        std::size_t depth = 0;
        bool inString = false;
        // Counts braces byte by byte and skips those inside strings, so {"a":"}"} ends at its last
        // brace. Multi-byte UTF-8 sequences contain no ASCII bytes, so they cannot be taken for a
        // quote or brace.
        for (std::size_t i = at_; i < text_.size(); ++i) {
            const char c = text_[i];
            if (inString) {
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    inString = false;
                }
                continue;
            }
            if (c == '"') {
                inString = true;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                // The depth is at least 1 whenever a closing brace is met, since the text starts
                // with "{" and the scan returns on reaching zero.
                at_ = i + 1;
                return text_.substr(start, at_ - start);
            }
        }
        // The text ran out. Inside a string the cause is a missing quote, otherwise a missing
        // brace.
        reject(inString ? Reason::unterminatedString : Reason::missingCallTerminator);
    }

    std::pair<std::string, KORVELFlashJSON> takeJSONCall() {
        const auto value = parsed(takeJSONObject());
        if (!value) reject(Reason::invalidScalar);
        const auto* object = value->object();
        if (object == nullptr) reject(Reason::argumentsNotObject);
        const KORVELFlashJSON* name = member(*value, "name");
        const KORVELFlashJSON* arguments = member(*value, "arguments");
        // Exactly the two members are accepted, so an extra key is refused, and under the same
        // reason as a wrong or missing name.
        if (object->size() != 2 || name == nullptr || arguments == nullptr || name->string() == nullptr ||
            offered(*name->string()) == nullptr) {
            reject(Reason::unknownFunction);
        }
        validateChoice(*name->string());
        // Arguments may also arrive as a string holding JSON text, "{\"a\":1}" for {"a":1}. One
        // such layer is unpacked; if the result is not an object, readCall() refuses it.
        if (const std::string* text = arguments->string()) {
            const auto inner = parsed(*text);
            if (!inner) reject(Reason::argumentsNotObject);
            return {*name->string(), *inner};
        }
        return {*name->string(), *arguments};
    }

    // An XML call after "<function=", through its "</function>".
    std::pair<std::string, KORVELFlashJSON> takeXMLFunction() {
        const std::size_t close = text_.find('>', at_);
        if (close == std::string_view::npos) reject(Reason::missingCallPrefix);
        const std::string name(text_.substr(at_, close - at_));
        at_ = close + 1;
        const KORVELFlashFunction* function = offered(name);
        if (function == nullptr) reject(Reason::unknownFunction);
        validateChoice(name);

        // One context serves the whole call, so all its parameters draw on the same step budget.
        KORVELFlashXMLSchemaContext context(function->parameters, guard_, stop_);
        // The parameter schema may itself be a reference. The resolved copy must stay alive
        // through the loop, because `properties` refers into it.
        const KORVELFlashJSON schema = context.resolve(context.root());
        const KORVELFlashJSON* propertiesValue = member(schema, "properties");
        const KORVELFlashJSON::Object noProperties;
        // Without a usable "properties" object the function takes no parameters: an empty call
        // still reads, but any parameter is refused as an invalid key.
        const KORVELFlashJSON::Object& properties =
            propertiesValue != nullptr && propertiesValue->object() != nullptr ? *propertiesValue->object() : noProperties;
        KORVELFlashJSON::Object arguments;
        while (true) {
            skipWhitespace();
            if (startsWith(functionClose)) {
                at_ += functionClose.size();
                // Checked at the closing tag, once all parameters are known. A required key must
                // also be declared under "properties", so one that is listed but undeclared
                // refuses the call.
                if (const KORVELFlashJSON* required = member(schema, "required")) {
                    if (required->array() == nullptr) reject(Reason::invalidArgumentKey);
                    for (const auto& key : *required->array()) {
                        const std::string* text = key.string();
                        if (text == nullptr || !properties.contains(*text) || !arguments.contains(*text)) {
                            reject(Reason::requiredCallMissing);
                        }
                    }
                }
                return {name, KORVELFlashJSON::makeObject(std::move(arguments))};
            }
            if (!startsWith(parameterOpen)) reject(Reason::unexpectedToolMarker);
            at_ += parameterOpen.size();
            const std::size_t keyEnd = text_.find('>', at_);
            if (keyEnd == std::string_view::npos) reject(Reason::invalidArgumentKey);
            const std::string key(text_.substr(at_, keyEnd - at_));
            at_ = keyEnd + 1;
            if (!wellFormedKey(key)) reject(Reason::invalidArgumentKey);
            const auto property = properties.find(key);
            // A property whose schema is not an object, such as the literal true, is refused like
            // an unknown key.
            if (property == properties.end() || property->second.object() == nullptr) reject(Reason::invalidArgumentKey);
            // Tested before the value is read, because emplace() would silently keep the first
            // value.
            if (arguments.contains(key)) reject(Reason::duplicateArgumentKey);
            const std::string raw = takeXMLParameterValue();
            arguments.emplace(key, typedXMLValue(raw, property->second, context));
        }
    }

    static bool wellFormedKey(std::string_view key) {
        if (key.empty()) return false;
        // Walks whole scalars rather than bytes, so control characters outside ASCII are caught
        // too.
        for (std::size_t at = 0; at < key.size();) {
            const char32_t scalar = unicode::decodeNext(key, at);
            if (unicode::isControl(scalar) || scalar == '<' || scalar == '>' || scalar == '=' || scalar == '"' ||
                scalar == '\'') {
                return false;
            }
        }
        return true;
    }

    // Looking at "\n" alone also covers "\r\n", whose last byte it is.
    static bool isLineBreakEnd(std::string_view text, std::size_t at) { return at == 0 || text[at - 1] == '\n'; }

    // The raw text of a parameter value, read from just after its tag through "</parameter>".
    std::string takeXMLParameterValue() {
        const std::string_view rest = text_.substr(at_);
        const bool multiLine = rest.starts_with("\n") || rest.starts_with("\r\n");
        std::size_t close = rest.find(parameterClose);
        // A multi-line value ends only at a closing tag that starts a line; one mid-line is text.
        while (multiLine && close != std::string_view::npos && !isLineBreakEnd(rest, close)) {
            close = rest.find(parameterClose, close + parameterClose.size());
        }
        if (close == std::string_view::npos) reject(Reason::missingCallTerminator);
        std::string_view value = rest.substr(0, close);
        at_ += close + parameterClose.size();
        const std::size_t resume = at_;
        skipWhitespace();
        if (!startsWith(parameterOpen) && !startsWith(functionClose)) reject(Reason::unexpectedToolMarker);
        at_ = resume;
        // Drops at most one line break at each end, the ones that set the value apart from its
        // tags. "\n\nx\n" keeps its inner break and gives "\nx"; a lone "\n" gives an empty
        // string.
        if (value.starts_with("\r\n")) {
            value.remove_prefix(2);
        } else if (value.starts_with("\n")) {
            value.remove_prefix(1);
        }
        if (value.ends_with("\r\n")) {
            value.remove_suffix(2);
        } else if (value.ends_with("\n")) {
            value.remove_suffix(1);
        }
        return std::string(value);
    }

    static KORVELFlashJSON typedXMLValue(const std::string& raw, const KORVELFlashJSON& schema,
                                         KORVELFlashXMLSchemaContext& context) {
        // An empty set means the schema names no type, and then every kind is allowed.
        const std::set<std::string> types = context.types(schema);
        const auto allows = [&](const char* type) { return types.empty() || types.contains(type); };
        // A plain string parameter keeps its text exactly, surrounding spaces included, and 12
        // stays the text "12".
        if (types == std::set<std::string>{"string"}) return KORVELFlashJSON::makeString(raw);
        // For other types the trimmed text is tried as JSON first. With {"string", "integer"}, "7"
        // becomes the number 7, while "7a" does not parse and falls through to the string "7a".
        if (const auto value = parsed(unicode::trimmingWhitespace(raw))) {
            switch (value->kind()) {
            case KORVELFlashJSON::Case::object:
                if (allows("object")) return *value;
                break;
            case KORVELFlashJSON::Case::array:
                if (allows("array")) return *value;
                break;
            case KORVELFlashJSON::Case::boolean:
                if (allows("boolean")) return *value;
                break;
            case KORVELFlashJSON::Case::null:
                if (allows("null")) return *value;
                break;
            case KORVELFlashJSON::Case::number:
                // "integer" goes by value, not by spelling: 3.0 passes and 3.5 does not.
                if (allows("number") || (types.contains("integer") && std::trunc(*value->number()) == *value->number())) {
                    return *value;
                }
                break;
            // JSON text in quotes is not unpacked; if strings are allowed, the raw text is kept
            // with its quotes.
            case KORVELFlashJSON::Case::string: break;
            }
        }
        if (allows("string")) return KORVELFlashJSON::makeString(raw);
        reject(Reason::invalidScalar);
    }

    std::string_view text_;
    const std::vector<KORVELFlashFunction>& functions_;
    std::string_view choice_;
    bool parallel_;
    std::string_view finish_;
    const BeforeAllocation& guard_;
    const std::stop_token& stop_;
    // Byte offset of the next unread character, at most the text's size.
    std::size_t at_ = 0;
};

}  // namespace

KORVELFlashToolResponse KORVELFlashToolResponse::parse(std::string_view output, const std::vector<KORVELFlashFunction>& functions,
                                                       std::string_view choice, bool parallel, std::string_view finish,
                                                       const BeforeAllocation& guard, const std::stop_token& stop) {
    return Reader(output, functions, choice, parallel, finish, guard, stop).read();
}

std::string KORVELFlashToolResponse::newCallID() {
    std::string id = "call_";
    // The UUID text has 36 characters, four of them hyphens, so the id is 37 characters long with
    // its prefix.
    for (const char c : UUID::random().uuidString()) {
        if (c != '-') id.push_back(c);
    }
    return id;
}

// Owns its copy of the root, because resolve() walks pointers into it.
KORVELFlashXMLSchemaContext::KORVELFlashXMLSchemaContext(KORVELFlashJSON root, BeforeAllocation guard, std::stop_token stop)
    : root_(std::move(root)), guard_(std::move(guard)), stop_(std::move(stop)) {}

// Tested before counting, so 65,536 steps pass and the next one throws. Cancellation is polled
// here, which makes long lookups stoppable.
void KORVELFlashXMLSchemaContext::step() {
    if (work_ >= maximumWork) complexity();
    ++work_;
    checkCancellation(stop_);
}

KORVELFlashJSON KORVELFlashXMLSchemaContext::resolve(const KORVELFlashJSON& schema) {
    if (guard_) guard_(resolutionHeadroomBytes);
    // The reference texts already taken in this resolution. Meeting one again means a cycle, as
    // when "#/a" leads back to "#/a", and is refused.
    std::set<std::string> followed;
    KORVELFlashJSON current = schema;
    while (true) {
        step();
        if (current.object() == nullptr) unsupportedReference();
        // When "$ref" is present, its sibling members are ignored.
        const KORVELFlashJSON* reference = member(current, "$ref");
        if (reference == nullptr) return current;
        const std::string* text = reference->string();
        if (text == nullptr || !text->starts_with("#/") || text->size() > maximumReferenceBytes || followed.contains(*text)) {
            unsupportedReference();
        }
        std::vector<std::string> parts;
        const std::string_view path = std::string_view(*text).substr(2);
        // Splits at each slash, "$defs/a" into "$defs" and "a". The limit is tested while
        // splitting, so a long path stops at its 65th part.
        for (std::size_t start = 0;;) {
            const std::size_t slash = path.find('/', start);
            parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
            if (parts.size() > maximumReferenceParts) complexity();
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        if (followed.size() == maximumReferenceHops) complexity();
        followed.insert(*text);
        // Each reference is looked up from the root, not from the schema that contained it.
        const KORVELFlashJSON* node = &root_;
        for (const auto& part : parts) {
            step();
            std::string name;
            // Unescapes in one pass: "a~1b" becomes "a/b", and "~01" becomes "~1" and is not
            // decoded a second time.
            for (std::size_t i = 0; i < part.size(); ++i) {
                if (part[i] != '~') {
                    name.push_back(part[i]);
                    continue;
                }
                if (i + 1 == part.size() || (part[i + 1] != '0' && part[i + 1] != '1')) unsupportedReference();
                name.push_back(part[++i] == '1' ? '/' : '~');
            }
            // Steps through object members only, so a path into an array such as "#/anyOf/0" is
            // refused.
            node = member(*node, name);
            if (node == nullptr) unsupportedReference();
        }
        current = *node;
    }
}

// The first of "type", "const", "enum" and then "anyOf" with "oneOf" that is usable decides; later
// ones are not consulted. {"enum": ["a", 1, null]} gives string, number and null.
std::set<std::string> KORVELFlashXMLSchemaContext::types(const KORVELFlashJSON& schema, int depth) {
    step();
    if (depth > maximumDepth) complexity();
    const KORVELFlashJSON resolved = resolve(schema);
    if (const KORVELFlashJSON* type = member(resolved, "type")) {
        if (const std::string* name = type->string()) return {*name};
        if (const auto* list = type->array()) {
            std::set<std::string> names;
            for (const auto& item : *list) {
                if (item.string() == nullptr) reject(Reason::invalidScalar);
                names.insert(*item.string());
            }
            return names;
        }
        reject(Reason::invalidScalar);
    }
    if (const KORVELFlashJSON* constant = member(resolved, "const")) return {typeName(*constant)};
    if (const KORVELFlashJSON* enumeration = member(resolved, "enum"); enumeration != nullptr && enumeration->array()) {
        std::set<std::string> names;
        for (const auto& item : *enumeration->array()) {
            // Charged per item, so a huge enumeration also counts against the call's budget.
            step();
            names.insert(typeName(item));
        }
        return names;
    }
    std::set<std::string> names;
    for (const char* key : {"anyOf", "oneOf"}) {
        const KORVELFlashJSON* list = member(resolved, key);
        if (list == nullptr || list->array() == nullptr) continue;
        // Branches are resolved in turn and their names united. The depth grows by one per level,
        // which ends schemas that nest through themselves.
        for (const auto& item : *list->array()) names.merge(types(item, depth + 1));
    }
    return names;
}

}  // namespace korvel::brightarc
