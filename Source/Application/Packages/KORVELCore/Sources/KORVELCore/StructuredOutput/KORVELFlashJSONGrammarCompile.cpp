// Compiling a schema of the accepted subset into rules of the byte grammar. Classification follows
// a fixed order of checks, and the first that fails decides the error code.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "KORVELCore/StructuredOutput/JSONSchemaForms.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"

namespace korvel {

namespace {

using Grammar = KORVELFlashJSONGrammar;
using Limits = Grammar::Limits;
using Symbol = Grammar::Symbol;
using Alternative = Grammar::Alternative;
using Rule = Grammar::Rule;
using namespace schemaforms;

// Must not return: `compile` ends in a call to it with no return value after, and code following
// the checks dereferences pointers those checks have just tested.
[[noreturn]] void fail(const char* code) { throw KORVELFlashError(code); }

// Exclusive limit for minItems and maxItems. Times `bytesPerArrayBoundElement` (2^10), 2^54 would
// be 2^64 and wrap to zero; the largest double below it, 2^54 - 2, gives 2^64 - 2048, which still
// fits in 64 bits.
constexpr double arrayBoundLimit = 18014398509481984.0;  // 2^54
constexpr std::int64_t unboundedArrayMinimumLimit = 262144;
constexpr std::uint64_t bytesPerArrayBoundElement = 1024;

Alternative operator+(Alternative a, const Alternative& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Symbol byteSymbol(char c) { return Symbol::byte(static_cast<std::uint8_t>(c)); }

}  // namespace

// Shared by the whole recursion under one `compileRoot` call. `document` is what references
// resolve against, however deep the schema holding them, and must outlive the context.
struct Grammar::CompileContext {
    const KORVELFlashJSON& document;
    BaseRules base;
    std::vector<std::string> referencesInProgress;
};

std::uint32_t Grammar::compileRoot(const KORVELFlashJSON& schema, const BaseRules& base) {
    CompileContext context{schema, base, {}};
    return compile(schema, context);
}

std::uint32_t Grammar::compile(const KORVELFlashJSON& schema, CompileContext& context) {
    // Nodes and depth are compared with `>=` because this call is about to add one to each: at
    // depth 95 it may enter, at 96 it is refused. References, union branches and type-union copies
    // re-enter here, so each costs a node and a level too.
    if (static_cast<std::int64_t>(rules_.size()) > Limits::rules || compiledSymbols_ > Limits::symbols ||
        compiledAlternatives_ > Limits::alternatives || compiledNodes_ >= Limits::expandedNodes ||
        compilerWork_ > Limits::compilerWork || compiledDepth_ >= Limits::nestingDepth) {
        fail("schema_complexity_exceeded");
    }
    chargeWork(1);
    ++compiledNodes_;
    ++compiledDepth_;
    // Undoes the increment on every exit, including a throw, so the depth measures current
    // nesting, while `compiledNodes_` keeps growing across siblings.
    struct DepthGuard {
        std::int64_t& depth;
        ~DepthGuard() { --depth; }
    } guard{compiledDepth_};
    // Taken before any child is compiled; `compileObject` and `compileArray` use it to bound their
    // own rule counts before doing arithmetic on sizes read from the schema.
    const auto rulesAtEntry = static_cast<std::int64_t>(rules_.size());

    // 1, 2: an object of known keywords.
    const KORVELFlashJSON::Object* object = schema.object();
    // An unknown keyword is refused rather than ignored, and so is a schema that is not an object,
    // such as a bare `true`.
    if (!object || !onlyKnownKeywords(*object)) fail("unsupported_json_schema");

    // 3: reference.
    if (const auto* reference = member(*object, "$ref"); reference && reference->string()) {
        const std::string& text = *reference->string();
        auto& inProgress = context.referencesInProgress;
        // A reference met again while its own target is still being compiled would recurse without
        // end, so it is refused. The test compares the reference text and covers only the chain
        // now open.
        if (!keysWithin(*object, referenceKeys) || text.rfind("#/", 0) != 0 ||
            std::find(inProgress.begin(), inProgress.end(), text) != inProgress.end()) {
            fail("unsupported_json_schema_reference");
        }
        const KORVELFlashJSON& target = resolveReference(context.document, text);
        // Pushed before the target is compiled and popped after, so two sibling properties may use
        // the same reference; its target is compiled anew for each. If the compile throws, the pop
        // is skipped, but the exception also ends the context in `compileRoot`.
        inProgress.push_back(text);
        const std::uint32_t result = compile(target, context);
        inProgress.pop_back();
        return result;
    }

    const KORVELFlashJSON* type = member(*object, "type");

    // 4: constant.
    if (const auto* constant = member(*object, "const")) {
        if (!keysWithin(*object, constantKeys)) fail("unsupported_json_schema");
        if (type && !matchesType(*constant, *type)) fail("invalid_json_schema_const");
        // The grammar admits the constant in one spelling only, the text `json()` produces for it.
        return addRule({literal(constant->json())});
    }

    // 5: enumeration.
    if (const auto* values = member(*object, "enum"); values && values->array()) {
        const auto& list = *values->array();
        if (list.empty() || !keysWithin(*object, enumerationKeys)) fail("unsupported_json_schema");
        const auto n = static_cast<std::int64_t>(list.size());
        // Tests the list's size before any value is type-checked or serialised, so an oversized
        // enumeration fails early.
        checkExpansion(1, 0, n, 0, n);
        chargeWork(n);
        if (type && !std::all_of(list.begin(), list.end(), [&](const auto& v) { return matchesType(v, *type); })) {
            fail("invalid_json_schema_enum");
        }
        Rule rule;
        rule.reserve(list.size());
        for (const auto& value : list) rule.push_back(literal(value.json()));
        return addRule(std::move(rule));
    }

    // 6: union.
    if (const auto* choices = member(*object, "anyOf"); choices && choices->array()) {
        const auto& list = *choices->array();
        if (list.empty() || !keysWithin(*object, unionKeys)) fail("unsupported_json_schema");
        const auto n = static_cast<std::int64_t>(list.size());
        checkExpansion(1, n, n, n, n);
        chargeWork(n);
        Rule rule;
        rule.reserve(list.size());
        // The branch is compiled first, since the alternative needs its rule index. Branches stay
        // in schema order, and overlapping ones are not merged.
        for (const auto& choice : list) rule.push_back({Symbol::rule(compile(choice, context))});
        return addRule(std::move(rule));
    }

    // 7: type union; each copy keeps only the keys its own type allows.
    if (type && type->array()) {
        const auto& list = *type->array();
        if (list.empty() || !std::all_of(list.begin(), list.end(), [](const auto& t) { return t.string() != nullptr; })) {
            fail("unsupported_json_schema");
        }
        const auto n = static_cast<std::int64_t>(list.size());
        checkExpansion(1, n, n, n, n);
        chargeWork(n);
        Rule rule;
        rule.reserve(list.size());
        for (const auto& single : list) {
            // With `type` replaced by a single name, the recursive call reaches step 8 and cannot
            // enter step 7 again. For ["array","null"] with `items`, the array copy keeps `items`
            // and the null copy drops it, so the keyword check of the null type never sees it.
            KORVELFlashJSON::Object copy = *object;
            copy["type"] = single;
            if (*single.string() != "object") {
                for (auto key : {"properties", "required", "additionalProperties"}) copy.erase(key);
            }
            if (*single.string() != "array") {
                for (auto key : {"items", "minItems", "maxItems"}) copy.erase(key);
            }
            rule.push_back({Symbol::rule(compile(KORVELFlashJSON::makeObject(std::move(copy)), context))});
        }
        return addRule(std::move(rule));
    }

    // 8: one type.
    if (type && type->string()) {
        const std::string& name = *type->string();
        if (name == "object") return compileObject(*object, context, rulesAtEntry);
        if (name == "array") return compileArray(*object, context, rulesAtEntry);
        if (name != "string" && name != "integer" && name != "number" && name != "boolean" && name != "null") {
            fail("unsupported_json_schema");
        }
        if (!keysWithin(*object, baseKeys)) fail("unsupported_json_schema");
        // These three return the shared base rules and add none of their own, however often the
        // type occurs.
        if (name == "string") return context.base.string;
        if (name == "integer") return context.base.integer;
        if (name == "number") return context.base.number;
        if (name == "boolean") {
            Alternative yes = literal("true");
            Alternative no = literal("false");
            return addRule({std::move(yes), std::move(no)});
        }
        return addRule({literal("null")});
    }
    // 9: nothing recognisable.
    fail("unsupported_json_schema");
}

std::uint32_t Grammar::compileObject(const KORVELFlashJSON::Object& schema, CompileContext& context,
                                     std::int64_t rulesAtEntry) {
    const auto* properties = member(schema, "properties");
    const auto* additional = member(schema, "additionalProperties");
    // Only closed objects are accepted: `additionalProperties` must be present and exactly false.
    // True, a schema or any other non-boolean value all compare unequal and fail.
    if (!keysWithin(schema, objectKeys) || !properties || !properties->object() || !additional ||
        additional->boolean() != std::optional<bool>(false)) {
        fail("unsupported_json_schema_object");
    }
    const auto& members = *properties->object();  // ordered by name, which is code-point order
    const auto n = static_cast<std::int64_t>(members.size());
    // Keeps the 2n + 3 rules below within 65536 in total: two end rules, two per property and one
    // for the braces. With 33 rules at entry, n may reach 32750, as 33 + 65500 + 3 = 65536.
    if (n > (65533 - rulesAtEntry) / 2) fail("schema_complexity_exceeded");
    checkExpansion(2 * n + 3, 0, 0, n, n);
    chargeWork(n);

    std::vector<bool> required(members.size(), false);
    if (const auto* list = member(schema, "required")) {
        if (!list->array()) fail("unsupported_json_schema");
        for (const auto& name : *list->array()) {
            if (!name.string()) fail("unsupported_json_schema");
            auto found = members.find(*name.string());
            if (found == members.end()) fail("unsupported_json_schema");
            const auto index = static_cast<std::size_t>(std::distance(members.begin(), found));
            // A name listed twice in `required` is an error, as is one missing from `properties`.
            if (required[index]) fail("unsupported_json_schema");
            required[index] = true;
        }
    }

    std::vector<std::uint32_t> propertyRules;
    propertyRules.reserve(members.size());
    for (const auto& [name, propertySchema] : members) propertyRules.push_back(compile(propertySchema, context));

    const Symbol ws = Symbol::rule(context.base.ws);
    // `{{}}` is a rule with one empty alternative, which derives the empty text; `{}` would be a
    // rule with no alternative, which derives nothing. `nextFirst` derives the remaining members
    // when none has been written yet, `nextAfter` when at least one has and a comma is due.
    std::uint32_t nextFirst = addRule({{}});
    std::uint32_t nextAfter = addRule({{}});
    std::size_t i = members.size();
    // Runs from the last property to the first because each rule refers to the rules of the
    // properties after it. The resulting grammar accepts members only in name order.
    for (auto entry = members.rbegin(); entry != members.rend(); ++entry) {
        --i;
        const Alternative item =
            literal(KORVELFlashJSON::makeString(entry->first).json()) +
            Alternative{ws, byteSymbol(':'), ws, Symbol::rule(propertyRules[i]), ws};
        // Both rules continue with `nextAfter`, since a member has then been written, and both are
        // built before that index is overwritten. With `a` required and `b` optional, {"a":1} and
        // {"a":1,"b":2} pass, while {}, {"b":2} and {"b":2,"a":1} are refused.
        Rule first{item + Alternative{Symbol::rule(nextAfter)}};
        Rule after{Alternative{byteSymbol(','), ws} + item + Alternative{Symbol::rule(nextAfter)}};
        // An optional property may be skipped without changing whether a comma is due: `first`
        // falls through to the old `nextFirst`, `after` to the old `nextAfter`.
        if (!required[i]) {
            first.push_back({Symbol::rule(nextFirst)});
            after.push_back({Symbol::rule(nextAfter)});
        }
        const std::uint32_t firstIndex = addRule(std::move(first));
        nextAfter = addRule(std::move(after));
        nextFirst = firstIndex;
    }
    return addRule({{byteSymbol('{'), ws, Symbol::rule(nextFirst), byteSymbol('}')}});
}

std::uint32_t Grammar::compileArray(const KORVELFlashJSON::Object& schema, CompileContext& context,
                                    std::int64_t rulesAtEntry) {
    const auto* items = member(schema, "items");
    if (!keysWithin(schema, arrayKeys) || !items) fail("unsupported_json_schema_array");
    auto readBound = [&](std::string_view key) -> std::optional<std::int64_t> {
        const auto* bound = member(schema, key);
        if (!bound) return std::nullopt;
        const auto number = bound->number();
        if (!number || !std::isfinite(*number) || std::trunc(*number) != *number || *number < 0 ||
            *number >= arrayBoundLimit) {
            fail("unsupported_json_schema_array");
        }
        const auto value = static_cast<std::int64_t>(*number);
        // Announces the bound's cost before the limit checks below, so the callback may abort
        // first. A bound of 10 announces 10240 bytes.
        if (beforeAllocation_) beforeAllocation_(static_cast<std::uint64_t>(value) * bytesPerArrayBoundElement);
        return value;
    };
    const std::optional<std::int64_t> minimumItems = readBound("minItems");
    const std::optional<std::int64_t> maximumItems = readBound("maxItems");
    if (minimumItems && maximumItems && *maximumItems < *minimumItems) fail("unsupported_json_schema_array");
    const std::int64_t m = minimumItems.value_or(0);
    const Symbol ws = Symbol::rule(context.base.ws);
    const Symbol comma = byteSymbol(',');

    if (!maximumItems) {
        if (m > unboundedArrayMinimumLimit) fail("schema_complexity_exceeded");
        const std::int64_t k = 4 * std::max<std::int64_t>(m, 1);
        // Covers three rules and at most five alternatives; k + 10 is an upper bound on symbols.
        // For m = 2 the rules hold 7 + 5 + 4 = 16 symbols against 18.
        checkExpansion(3, k + 10, 5, 0, k);
        const Symbol item = Symbol::rule(compile(*items, context));
        // Repeated because compiling the item schema has used up part of the same limits since the
        // first test.
        checkExpansion(3, k + 10, 5, 0, k);
        // The tail refers to itself, so its index must exist before its body: an empty placeholder
        // is added, then filled.
        const std::uint32_t tail = addRule({});
        fillRule(tail, {{}, {comma, ws, item, ws, Symbol::rule(tail)}});
        Alternative all{item, ws};
        all.reserve(static_cast<std::size_t>(4 * std::max<std::int64_t>(m, 1) + 1));
        // Writes out the required elements after the first; `tail` then allows any number more.
        // For m = 2 the sequence is item, ws, comma, ws, item, ws, tail.
        for (std::int64_t i = 1; i < m; ++i) all.insert(all.end(), {comma, ws, item, ws});
        all.push_back(Symbol::rule(tail));
        Rule elements{std::move(all)};
        // m = 0 and m = 1 build the same sequence, which needs one element; this empty alternative
        // is what admits an empty array.
        if (m == 0) elements.push_back({});
        const std::uint32_t list = addRule(std::move(elements));
        return addRule({{byteSymbol('['), ws, Symbol::rule(list), byteSymbol(']')}});
    }

    const std::int64_t M = *maximumItems;
    // M + 2 rules are needed: one per position, the end rule and the brackets. Testing M first
    // also keeps the products below small.
    if (M > 65534 - rulesAtEntry) fail("schema_complexity_exceeded");
    checkExpansion(M + 2, 5 * M + 4, 2 * M + 2, 0, 8 * M);
    // Compiled even when M is 0 and no position uses it, so an unsupported item schema still
    // fails.
    const Symbol item = Symbol::rule(compile(*items, context));
    checkExpansion(M + 2, 5 * M + 4, 2 * M + 2, 0, 8 * M);
    std::uint32_t next = addRule({{}});
    // Built from the last position back, each rule leading to the next. Only position 0 has no
    // leading comma, and the end rule after position M - 1 allows no further element.
    for (std::int64_t p = M - 1; p >= 0; --p) {
        Alternative present = p > 0 ? Alternative{comma, ws} : Alternative{};
        present.insert(present.end(), {item, ws, Symbol::rule(next)});
        Rule position{std::move(present)};
        // At position p exactly p elements have been read, so stopping is allowed once p reaches
        // m. With m = 1 and M = 2, position 0 must be filled and position 1 may be empty: one or
        // two elements pass, none or three do not.
        if (p >= m) position.push_back({});
        next = addRule(std::move(position));
    }
    return addRule({{byteSymbol('['), ws, Symbol::rule(next), byteSymbol(']')}});
}

}  // namespace korvel
