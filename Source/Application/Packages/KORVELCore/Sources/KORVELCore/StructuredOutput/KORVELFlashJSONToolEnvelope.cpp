// The tool-call envelope: one schema that admits a reply of tool calls for the selected functions,
// with each function's parameters moved under the root's "$defs" and their references rebased.

#include <string>
#include <utility>
#include <vector>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"

namespace korvel {

namespace {

using Limits = KORVELFlashJSONGrammar::Limits;
using Object = KORVELFlashJSON::Object;

// Byte counts announced to beforeAllocation, not measured sizes: 16 MiB once per envelope, then 1
// MiB at every 64th node rebased.
constexpr std::uint64_t envelopeReservation = 16777216;
constexpr std::uint64_t rebaseReservation = 1048576;

[[noreturn]] void fail(const char* code) { throw KORVELFlashError(code); }

KORVELFlashJSON text(std::string value) { return KORVELFlashJSON::makeString(std::move(value)); }

// {"type": "object", "properties": …, "required": [every name, ascending], "additionalProperties": false}
KORVELFlashJSON objectSchema(Object properties) {
    // The names are collected before `properties` is moved into the result; after the move its
    // content can't be relied on.
    KORVELFlashJSON::Array required;
    for (const auto& entry : properties) required.push_back(text(entry.first));
    return KORVELFlashJSON::makeObject({
        {"type", text("object")},
        {"properties", KORVELFlashJSON::makeObject(std::move(properties))},
        {"required", KORVELFlashJSON::makeArray(std::move(required))},
        {"additionalProperties", KORVELFlashJSON::makeBool(false)},
    });
}

// Returns a rewritten copy of one function's schema and leaves the input as it was. It descends
// only where subschemas sit, so a "$ref" key inside plain data, such as a const value, stays
// untouched. The members are references to the caller's locals, so an instance must not outlive
// the loop pass that makes it.
struct Rebase {
    const std::string& prefix;  // "#/$defs/korvel_tool_<i>"
    std::int64_t& nodes;        // shared by every function of one envelope
    const BeforeAllocation& beforeAllocation;
    const std::stop_token& stop;

    // Depth is bounded by the input check before this runs, and again here.
    KORVELFlashJSON operator()(const KORVELFlashJSON& schema, std::int64_t depth) const {
        ++nodes;
        // The node count runs on from one function to the next while depth restarts at 0, so
        // schemas that fit singly can exceed the limit together. A subschema that is not an
        // object, such as a bare true, ends with the same code.
        if (nodes > Limits::inputNodes || depth > Limits::nestingDepth || !schema.object()) {
            fail("schema_complexity_exceeded");
        }
        if (nodes % 64 == 0) {
            checkCancellation(stop);
            if (beforeAllocation) beforeAllocation(rebaseReservation);
        }
        Object object = *schema.object();
        if (auto reference = object.find("$ref"); reference != object.end()) {
            const std::string* target = reference->second.string();
            // Only pointers below the document root can be rebased: "#/$defs/A" passes, while a
            // bare "#" or a reference to another document is refused.
            if (!target || target->rfind("#/", 0) != 0) fail("unsupported_json_schema_reference");
            // Dropping only the "#" keeps the slash that joins the two parts: with the prefix
            // "#/$defs/korvel_tool_0", "#/$defs/A" becomes "#/$defs/korvel_tool_0/$defs/A", which
            // is where the function's own "$defs" ends up.
            reference->second = text(prefix + target->substr(1));
        }
        // These keys hold maps from a name to a schema, so the map itself is not visited as a
        // schema. A property that happens to be named "$ref" is therefore kept as a name and not
        // taken for a reference.
        for (const char* key : {"properties", "$defs", "definitions"}) {
            auto found = object.find(key);
            if (found == object.end() || !found->second.object()) continue;
            Object members = *found->second.object();
            for (auto& entry : members) entry.second = (*this)(entry.second, depth + 1);
            found->second = KORVELFlashJSON::makeObject(std::move(members));
        }
        if (auto items = object.find("items"); items != object.end()) items->second = (*this)(items->second, depth + 1);
        if (auto choices = object.find("anyOf"); choices != object.end() && choices->second.array()) {
            KORVELFlashJSON::Array elements = *choices->second.array();
            for (auto& element : elements) element = (*this)(element, depth + 1);
            choices->second = KORVELFlashJSON::makeArray(std::move(elements));
        }
        return KORVELFlashJSON::makeObject(std::move(object));
    }
};

}  // namespace

KORVELFlashJSON KORVELFlashJSONSchema::toolEnvelope(const std::vector<KORVELFlashFunction>& functions,
                                                    std::string_view choice, bool parallel,
                                                    const BeforeAllocation& beforeAllocation,
                                                    const std::stop_token& stop) {
    if (functions.empty() || functions.size() > maximumTools) fail("invalid_tools");
    std::vector<const KORVELFlashFunction*> selected;
    for (const auto& function : functions) {
        // The length is compared first, so substr(9) can't start past the end: "none" has 4
        // characters, fewer than the 9 of "function:", and selects nothing. Functions that share
        // the chosen name are all selected.
        if (choice == "auto" || choice == "required" ||
            (choice.size() == 9 + function.name.size() && choice.substr(0, 9) == "function:" &&
             choice.substr(9) == function.name)) {
            selected.push_back(&function);
        }
    }
    if (selected.empty()) fail("invalid_tools");

    checkCancellation(stop);
    if (beforeAllocation) beforeAllocation(envelopeReservation);
    // Gathered into one array so that checkInput sees the selected schemas as a single input. It
    // has to run before the loop below, which recurses into them.
    KORVELFlashJSON::Array allParameters;
    for (const auto* function : selected) allParameters.push_back(function->parameters);
    KORVELFlashJSONGrammar::checkInput(KORVELFlashJSON::makeArray(std::move(allParameters)), stop);

    Object definitions;
    KORVELFlashJSON::Array alternatives;
    std::int64_t nodes = 0;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        // Numbered by position among the selected functions: choosing only the third of three by
        // name still yields korvel_tool_0.
        const std::string name = "korvel_tool_" + std::to_string(i);
        const std::string reference = "#/$defs/" + name;
        definitions[name] = Rebase{reference, nodes, beforeAllocation, stop}(selected[i]->parameters, 0);
        // Each alternative ties one name to its own arguments schema, so a reply can't pair one
        // function's name with another's arguments.
        alternatives.push_back(objectSchema({
            {"arguments", KORVELFlashJSON::makeObject({{"$ref", text(reference)}})},
            {"name", KORVELFlashJSON::makeObject({{"const", text(selected[i]->name)}})},
        }));
    }

    Object calls{
        {"type", text("array")},
        {"items", KORVELFlashJSON::makeObject({{"anyOf", KORVELFlashJSON::makeArray(std::move(alternatives))}})},
        {"minItems", KORVELFlashJSON::makeNumber(1)},
    };
    // Together with minItems this leaves exactly one call.
    if (!parallel) calls["maxItems"] = KORVELFlashJSON::makeNumber(1);
    KORVELFlashJSON envelope = objectSchema({{"tool_calls", KORVELFlashJSON::makeObject(std::move(calls))}});

    Object root;
    // With "auto" the root is a choice between an object holding a "response" string and the
    // envelope; otherwise the envelope's own members become the root, and a plain response doesn't
    // fit.
    if (choice == "auto") {
        KORVELFlashJSON response = objectSchema({{"response", KORVELFlashJSON::makeObject({{"type", text("string")}})}});
        root["anyOf"] = KORVELFlashJSON::makeArray({std::move(response), std::move(envelope)});
    } else {
        root = *envelope.object();
    }
    // The rebased references start at "#/$defs/", so the definitions must sit at the root and not
    // inside the envelope. They are added last because the assignment in the else branch replaces
    // the whole of root.
    root["$defs"] = KORVELFlashJSON::makeObject(std::move(definitions));
    return KORVELFlashJSON::makeObject(std::move(root));
}

}  // namespace korvel
