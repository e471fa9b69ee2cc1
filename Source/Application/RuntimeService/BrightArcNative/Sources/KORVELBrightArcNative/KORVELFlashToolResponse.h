#pragma once

#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/StructuredOutput/KORVELFlashJSON.h"
#include "KORVELCore/StructuredOutput/KORVELFlashTools.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

// A model's finished output read as answer text, reasoning and tool calls. The model writes a
// call inside "<tool_call>" … "</tool_call>", either as XML ("<function=name>" with
// "<parameter=key>" elements, values typed by the key's schema) or as a JSON object
// {"name", "arguments"}; reasoning sits inside "<think>" … "</think>".
//
// Reading is strict and in one pass: a stray or malformed marker, a call to a function that is
// not offered, arguments its parameter schema refuses, or a call the tool choice forbids rejects
// the whole output with KORVELFlashFunctionCallingError::invalidOutput and its reason. Schema
// lookups pass on KORVELFlashError "tool_schema_reference_complexity" and
// "unsupported_tool_schema_reference"; validation, the guard and cancellation pass their errors
// through. A pure function apart from the random call ids; runs on its request's task.
struct KORVELFlashToolResponse {
    std::string content;    // everything outside reasoning and call blocks, in order
    std::string reasoning;  // the reasoning blocks' texts, joined
    std::vector<KORVELFlashToolCall> calls;

    // `functions`: the active tools. `choice`: "none", "auto", "required" or "function:<name>".
    // `parallel`: whether more than one call may be made. `finish`: "length" when the output was
    // cut by the token limit (an open reasoning block is then reasoning, and a call block is
    // refused), else "stop". `guard` is asked before schema work and validation.
    static KORVELFlashToolResponse parse(std::string_view output, const std::vector<KORVELFlashFunction>& functions,
                                         std::string_view choice, bool parallel, std::string_view finish,
                                         const BeforeAllocation& guard, const std::stop_token& stop = {});

    // "call_" and the 32 upper-case hexadecimal digits of a fresh version-4 UUID.
    static std::string newCallID();

    friend bool operator==(const KORVELFlashToolResponse&, const KORVELFlashToolResponse&) = default;
};

// The parameter schema of one XML call and the work its lookups have done. "$ref" texts point
// into `root` ("#/" then "/"-separated members, "~1" for "/" and "~0" for "~"). All lookups of a
// call share one budget of 65,536 steps; nesting is at most 31 deep, a reference at most 8,192
// bytes of at most 64 parts, and one resolution follows at most 31 references.
class KORVELFlashXMLSchemaContext final {
public:
    static constexpr std::int64_t maximumWork = 65536;
    static constexpr int maximumDepth = 31;
    static constexpr std::size_t maximumReferenceBytes = 8192;
    static constexpr std::size_t maximumReferenceParts = 64;
    static constexpr std::size_t maximumReferenceHops = 31;
    static constexpr std::uint64_t resolutionHeadroomBytes = 4096;

    KORVELFlashXMLSchemaContext(KORVELFlashJSON root, BeforeAllocation guard, std::stop_token stop = {});

    const KORVELFlashJSON& root() const { return root_; }
    std::int64_t work() const { return work_; }

    // The schema that `schema` stands for once its references are followed; an object.
    KORVELFlashJSON resolve(const KORVELFlashJSON& schema);
    // The JSON type names a value of `schema` may have; empty for any.
    std::set<std::string> types(const KORVELFlashJSON& schema, int depth = 0);

private:
    void step();

    KORVELFlashJSON root_;
    BeforeAllocation guard_;
    std::stop_token stop_;
    std::int64_t work_ = 0;
};

}  // namespace korvel::brightarc
