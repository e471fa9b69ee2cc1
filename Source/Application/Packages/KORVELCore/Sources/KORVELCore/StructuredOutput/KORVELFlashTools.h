#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSON.h"

namespace korvel {

// One tool definition as a request's configuration gives it.
struct KORVELFlashFunction {
    std::string name;
    std::string description;
    KORVELFlashJSON parameters;   // the JSON Schema of the arguments object
    std::optional<bool> strict;   // whether the engine must hold the model to the schema

    // 1 to 64 bytes, each an ASCII letter, a digit, '_' or '-'. No other check.
    static bool validName(std::string_view name);

    // The map the chat-template renderer receives for this tool, in this order: "type", then
    // "function" with "name", "description" and "parameters". `strict` does not appear. The
    // schema's members come sorted, or, given the caller's own text of `parameters` (its nesting
    // bounded), in the order that text writes them.
    nlohmann::ordered_json templateValue() const;
    nlohmann::ordered_json templateValue(std::string_view parametersText) const;

    friend bool operator==(const KORVELFlashFunction&, const KORVELFlashFunction&) = default;
};

JSON toJSON(const KORVELFlashFunction& function);
void fromJSON(const JSON& json, KORVELFlashFunction& out);

// One tool call as the engine reports it after reading the model's output.
struct KORVELFlashToolCall {
    struct Function {
        std::string name;
        std::string arguments;  // the JSON text of the arguments object, kept as text

        friend bool operator==(const Function&, const Function&) = default;
    };

    std::string id;
    std::string type = "function";
    Function function;

    KORVELFlashToolCall() = default;
    KORVELFlashToolCall(std::string id, std::string name, std::string arguments)
        : id(std::move(id)), function{std::move(name), std::move(arguments)} {}

    // The call as text fields: {"id", "type", "function": {"name", "arguments"}}.
    JSON wire() const;
    // The same map for the chat-template renderer, with the arguments parsed into a tree whose
    // members keep the order of the text. Fails with the error of KORVELFlashJSON::parse when the
    // arguments text does not parse.
    nlohmann::ordered_json templateValue() const;

    friend bool operator==(const KORVELFlashToolCall&, const KORVELFlashToolCall&) = default;
};

JSON toJSON(const KORVELFlashToolCall::Function& function);
void fromJSON(const JSON& json, KORVELFlashToolCall::Function& out);
JSON toJSON(const KORVELFlashToolCall& call);
void fromJSON(const JSON& json, KORVELFlashToolCall& out);
// The call's JSON text with the keys in the order "id", "type", "function".
std::string encodeToolCallText(const KORVELFlashToolCall& call);

// Why the engine refused model output as tool calls.
enum class KORVELFlashFunctionOutputRejectionReason {
    incompleteThoughtChannel,
    outputTokenLimit,
    missingCallPrefix,
    unknownFunction,
    toolChoiceViolation,
    argumentsNotObject,
    missingCallTerminator,
    callCountLimit,
    unexpectedToolMarker,
    requiredCallMissing,
    argumentDepthLimit,
    unterminatedString,
    invalidArgumentKey,
    duplicateArgumentKey,
    missingKeySeparator,
    missingObjectSeparator,
    missingArraySeparator,
    emptyScalar,
    invalidScalar,
};

template <>
struct EnumCoding<KORVELFlashFunctionOutputRejectionReason> {
    using R = KORVELFlashFunctionOutputRejectionReason;
    static constexpr std::array<std::pair<R, std::string_view>, 19> cases{{
        {R::incompleteThoughtChannel, "incomplete_thought_channel"},
        {R::outputTokenLimit, "output_token_limit"},
        {R::missingCallPrefix, "missing_call_prefix"},
        {R::unknownFunction, "unknown_function"},
        {R::toolChoiceViolation, "tool_choice_violation"},
        {R::argumentsNotObject, "arguments_not_object"},
        {R::missingCallTerminator, "missing_call_terminator"},
        {R::callCountLimit, "call_count_limit"},
        {R::unexpectedToolMarker, "unexpected_tool_marker"},
        {R::requiredCallMissing, "required_call_missing"},
        {R::argumentDepthLimit, "argument_depth_limit"},
        {R::unterminatedString, "unterminated_string"},
        {R::invalidArgumentKey, "invalid_argument_key"},
        {R::duplicateArgumentKey, "duplicate_argument_key"},
        {R::missingKeySeparator, "missing_key_separator"},
        {R::missingObjectSeparator, "missing_object_separator"},
        {R::missingArraySeparator, "missing_array_separator"},
        {R::emptyScalar, "empty_scalar"},
        {R::invalidScalar, "invalid_scalar"},
    }};
};

// Tool calls in model output, or in a request's history, were refused. No text of its own: the
// generic description stands in where one must be shown.
class KORVELFlashFunctionCallingError final : public Error {
public:
    enum class Case { invalidOutput, invalidHistory };

    static KORVELFlashFunctionCallingError invalidOutput(KORVELFlashFunctionOutputRejectionReason reason) {
        return KORVELFlashFunctionCallingError(Case::invalidOutput, reason);
    }
    static KORVELFlashFunctionCallingError invalidHistory() {
        return KORVELFlashFunctionCallingError(Case::invalidHistory, std::nullopt);
    }

    Case kind() const { return case_; }
    std::optional<KORVELFlashFunctionOutputRejectionReason> reason() const { return reason_; }
    std::string description() const override;

    friend bool operator==(const KORVELFlashFunctionCallingError& a, const KORVELFlashFunctionCallingError& b) {
        return a.case_ == b.case_ && a.reason_ == b.reason_;
    }

private:
    KORVELFlashFunctionCallingError(Case kind, std::optional<KORVELFlashFunctionOutputRejectionReason> reason)
        : case_(kind), reason_(reason) {}
    Case case_;
    std::optional<KORVELFlashFunctionOutputRejectionReason> reason_;
};

}  // namespace korvel
