#pragma once

// A diagnostic of the working precision, switched on with QWEN38_DTYPE_AUDIT=1: once per layer
// index it writes the element types entering and leaving a layer and held in its cache, marking
// the layer when float32 turns up where the reduced precision is expected. It writes to standard
// error (standard output carries a session worker's protocol). Any thread may call it; the set of
// reported layers is guarded by a lock.

#include <cstdint>
#include <string>

#include "KORVELArray/Array.h"
#include "KORVELModels/KVCache.h"

namespace korvel::brightarc {

struct Qwen4ExpDtypeAudit {
    // Whether the environment holds QWEN38_DTYPE_AUDIT with the value "1"; read once per process.
    static bool isEnabled();
    // The line for a layer, as `report` writes it (without the line break).
    static std::string line(std::int64_t layer, const std::string& kind, const mx::Array& input, const mx::Array& output,
                            const models::KVCache& cache);
    // Writes the layer's line the first time its index is reported; later reports of it do
    // nothing. Does not check `isEnabled`: callers do.
    static void report(std::int64_t layer, const std::string& kind, const mx::Array& input, const mx::Array& output,
                       const models::KVCache& cache);
    // Forgets which layers were reported.
    static void reset();
};

}  // namespace korvel::brightarc
