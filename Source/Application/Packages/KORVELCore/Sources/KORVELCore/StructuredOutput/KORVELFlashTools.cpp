/*
 * Checks tool names and converts tool definitions and tool calls between their structs and JSON.
 * The toJSON and fromJSON pairs carry the fields as stored, while the templateValue methods build
 * trees that keep member order for the chat template. A call's arguments stay text throughout,
 * except in its templateValue, which parses them.
 */
#include "KORVELCore/StructuredOutput/KORVELFlashTools.h"

#include "KORVELCore/Foundation/CanonicalJSON.h"

namespace korvel {

bool KORVELFlashFunction::validName(std::string_view name) {
    // The size is in bytes. "get_weather-2" passes, "get weather" fails at the space, and a UTF-8
    // letter outside ASCII fails because its bytes lie outside the ranges below.
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

namespace {

nlohmann::ordered_json functionTemplate(const KORVELFlashFunction& function, nlohmann::ordered_json schema) {
    using Ordered = nlohmann::ordered_json;
    return Ordered{{"type", "function"},
                   {"function", Ordered{{"name", function.name}, {"description", function.description}, {"parameters", std::move(schema)}}}};
}

}  // namespace

nlohmann::ordered_json KORVELFlashFunction::templateValue() const {
    // Through the canonical text, so that integral numbers stay integers as in the text form.
    return functionTemplate(*this, KORVELFlashJSON::orderedValue(parameters.json()));
}

nlohmann::ordered_json KORVELFlashFunction::templateValue(std::string_view parametersText) const {
    // The text is not compared with `parameters`, so the caller must pass the text of this same
    // schema; another one would go to the template unnoticed.
    return functionTemplate(*this, KORVELFlashJSON::orderedValue(parametersText));
}

JSON toJSON(const KORVELFlashFunction& function) {
    return JSONObjectWriter()
        .field("name", function.name)
        .field("description", function.description)
        .field("parameters", function.parameters)
        .optional("strict", function.strict)
        .take();
}

void fromJSON(const JSON& json, KORVELFlashFunction& out) {
    const JSONObjectReader reader(json);
    // Filled as a local and moved to `out` last, so a read that throws leaves the caller's object
    // as it was. The other readers below do the same.
    KORVELFlashFunction function;
    reader.required("name", function.name);
    reader.required("description", function.description);
    reader.required("parameters", function.parameters);
    reader.optional("strict", function.strict);
    out = std::move(function);
}

JSON KORVELFlashToolCall::wire() const {
    // The arguments go in as a string, not as a nested object: {"x":1} is sent as "{\"x\":1}".
    return JSON{{"id", id}, {"type", type}, {"function", JSON{{"name", function.name}, {"arguments", function.arguments}}}};
}

nlohmann::ordered_json KORVELFlashToolCall::templateValue() const {
    using Ordered = nlohmann::ordered_json;
    // Parsed before the tree is built, so arguments that don't parse end the call here with the
    // parser's error.
    Ordered arguments = KORVELFlashJSON::orderedValue(function.arguments);
    return Ordered{{"id", id}, {"type", type}, {"function", Ordered{{"name", function.name}, {"arguments", std::move(arguments)}}}};
}

JSON toJSON(const KORVELFlashToolCall::Function& function) {
    return JSONObjectWriter().field("name", function.name).field("arguments", function.arguments).take();
}

void fromJSON(const JSON& json, KORVELFlashToolCall::Function& out) {
    const JSONObjectReader reader(json);
    KORVELFlashToolCall::Function function;
    reader.required("name", function.name);
    reader.required("arguments", function.arguments);
    out = std::move(function);
}

JSON toJSON(const KORVELFlashToolCall& call) {
    return JSONObjectWriter().field("id", call.id).field("type", call.type).field("function", call.function).take();
}

void fromJSON(const JSON& json, KORVELFlashToolCall& out) {
    const JSONObjectReader reader(json);
    KORVELFlashToolCall call;
    reader.required("id", call.id);
    reader.required("type", call.type);
    reader.required("function", call.function);
    out = std::move(call);
}

std::string encodeToolCallText(const KORVELFlashToolCall& call) {
    std::string out = "{\"id\":";
    // The literals carry no quotes around the values, so appendJSONString has to supply them along
    // with the escaping.
    appendJSONString(out, call.id);
    out += ",\"type\":";
    appendJSONString(out, call.type);
    out += ",\"function\":{\"name\":";
    appendJSONString(out, call.function.name);
    out += ",\"arguments\":";
    // The arguments are already JSON text and are escaped once more as a string, so a reader has
    // to decode them twice.
    appendJSONString(out, call.function.arguments);
    out += "}}";
    return out;
}

std::string KORVELFlashFunctionCallingError::description() const {
    // Only the case enters the text, as its position in the enum: 0 for invalidOutput, 1 for
    // invalidHistory. Reordering Case would change it, and the rejection reason is available only
    // through reason().
    return genericErrorDescription("KORVELCore", "KORVELFlashFunctionCallingError", static_cast<int>(case_));
}

}  // namespace korvel
