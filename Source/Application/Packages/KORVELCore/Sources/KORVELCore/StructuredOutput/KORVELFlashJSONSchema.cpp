/*
 * Compiles a schema into a grammar and lets that grammar judge both schemas and values: a schema
 * is valid when it compiles, a value when its text, fed in byte by byte, ends in an accepting
 * state. The memory gate below is what the one-argument validateSchema passes to the compiler as
 * its allocation callback.
 */
#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"

#include <cmath>
#include <string>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONGrammar.h"

namespace korvel {

void KORVELFlashJSONSchema::validateSchema(const KORVELFlashJSON& schema) {
    validateSchema(schema, [](std::uint64_t bytes) { requireAvailableMemory(bytes); });
}

void KORVELFlashJSONSchema::validateSchema(const KORVELFlashJSON& schema, const BeforeAllocation& beforeAllocation,
                                           const std::stop_token& stop) {
    const KORVELFlashJSONGrammar grammar(schema, beforeAllocation, stop);
}

void KORVELFlashJSONSchema::validate(const KORVELFlashJSON& value, const KORVELFlashJSON& schema,
                                     const BeforeAllocation& beforeAllocation, const std::stop_token& stop) {
    const KORVELFlashJSONGrammar grammar(schema, beforeAllocation, stop);
    KORVELFlashJSONGrammar::State state = grammar.initial(stop);
    for (char c : value.json()) {
        // Where char is signed, the byte 0xC3 reads as -61; the cast hands the grammar 195.
        const auto next = grammar.advance(state, static_cast<std::uint8_t>(c), stop);
        if (!next) throw KORVELFlashError("schema_output_mismatch");
        state = *next;
    }
    // Admitting each byte is not enough: against a const of 12, the value 1 is a valid beginning
    // and fails only here.
    if (!grammar.accepting(state)) throw KORVELFlashError("schema_output_mismatch");
}

void KORVELFlashJSONSchema::requireAvailableMemory(std::uint64_t bytes) {
    requireAvailableMemoryFrom(*defaultHostMemorySampleSource(), bytes);
}

void KORVELFlashJSONSchema::requireAvailableMemoryFrom(const HostMemorySampleSource& source, std::uint64_t bytes) {
    const std::optional<LocalHostMemorySnapshot> reading = source.sample();
    // Read after the sample, since a clock read before it could give a sample taken in this call a
    // negative age, which is refused below.
    const double now = source.currentUptime();
    // A missing or implausible reading counts as too little memory. With 6 GiB available, a
    // request of up to 2 GiB passes; with 3 GiB, the reserve test fails before the subtraction
    // could wrap.
    auto usable = [&] {
        if (!reading || reading->physicalMemoryBytes == 0) return false;
        if (reading->availableMemoryBytes > reading->physicalMemoryBytes) return false;
        const double captured = reading->capturedAtUptime;
        if (!std::isfinite(captured) || !std::isfinite(now) || captured < 0 || now < 0) return false;
        const double age = now - captured;
        if (!(age >= 0 && age <= maximumSampleAgeSeconds)) return false;
        if (reading->pressure != LocalMemoryPressure::normal) return false;
        // available >= 4 GiB + bytes, without letting the sum wrap.
        return reading->availableMemoryBytes >= reservedHostMemoryBytes &&
               reading->availableMemoryBytes - reservedHostMemoryBytes >= bytes;
    };
    if (!usable()) throw KORVELFlashError("schema_memory_unavailable");
}

}  // namespace korvel
