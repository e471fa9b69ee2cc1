#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "KORVELCore/Memory/HostMemorySampleSource.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSON.h"
#include "KORVELCore/StructuredOutput/KORVELFlashTools.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

// The closed subset of JSON Schema that structured output accepts, and the operations on it. Every
// accepted schema compiles into a KORVELFlashJSONGrammar of bounded size; everything else is
// refused with a KORVELFlashError code before generation starts:
// "unsupported_json_schema", "unsupported_json_schema_object", "unsupported_json_schema_array",
// "unsupported_json_schema_reference", "invalid_json_schema_const", "invalid_json_schema_enum",
// "schema_complexity_exceeded".
//
// Each operation is a pure function of its arguments, safe on any thread. `beforeAllocation`
// receives a byte count before each large allocation and may throw, which aborts the operation
// with that error unchanged. Cancellation of `stop` ends an operation with CancellationError.
class KORVELFlashJSONSchema final {
public:
    KORVELFlashJSONSchema() = delete;

    // Compiles `schema` and discards the grammar; fails with the compilation's error. The
    // one-argument form guards allocations with `requireAvailableMemory`.
    static void validateSchema(const KORVELFlashJSON& schema);
    static void validateSchema(const KORVELFlashJSON& schema, const BeforeAllocation& beforeAllocation,
                               const std::stop_token& stop = {});

    // Checks the canonical bytes of `value` against `schema`: "schema_output_mismatch" when the
    // schema does not admit them, else the compilation's error.
    static void validate(const KORVELFlashJSON& value, const KORVELFlashJSON& schema,
                         const BeforeAllocation& beforeAllocation, const std::stop_token& stop = {});

    // The schema of a model's reply that may (choice "auto") or must ("required", or
    // "function:<name>" for one function) call tools: {"tool_calls": [{"arguments", "name"}…]},
    // with each selected function's parameters under "$defs" as "korvel_tool_<i>" and their
    // references rebased there. Fails with "invalid_tools" (no function, more than 128, or none
    // selected), "schema_complexity_exceeded" or "unsupported_json_schema_reference".
    static KORVELFlashJSON toolEnvelope(const std::vector<KORVELFlashFunction>& functions, std::string_view choice,
                                        bool parallel, const BeforeAllocation& beforeAllocation,
                                        const std::stop_token& stop = {});

    // Passes when a fresh host sample shows normal pressure and at least 4 GiB more available
    // memory than `bytes`; else "schema_memory_unavailable". Samples the default source.
    static void requireAvailableMemory(std::uint64_t bytes);
    static void requireAvailableMemoryFrom(const HostMemorySampleSource& source, std::uint64_t bytes);

    static constexpr std::size_t maximumTools = 128;
    static constexpr std::uint64_t reservedHostMemoryBytes = 4294967296;
    static constexpr double maximumSampleAgeSeconds = 2;
};

}  // namespace korvel
