/*
 * Formats a layer's element types as one line and writes it to standard error once per layer
 * index. The set of reported indices is shared by the whole process, so layer 3 of a second
 * network stays silent until `reset`.
 */
#include "KORVELBrightArcNative/Qwen4ExpDtypeAudit.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace korvel::brightarc {

namespace {

struct Seen {
    std::mutex lock;
    std::set<std::int64_t> layers;
};

Seen& seen() {
    // Built on first use, which the language makes thread-safe.
    static Seen state;
    return state;
}

}  // namespace

bool Qwen4ExpDtypeAudit::isEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QWEN38_DTYPE_AUDIT");
        return value != nullptr && std::string(value) == "1";
    }();
    return enabled;
}

std::string Qwen4ExpDtypeAudit::line(std::int64_t layer, const std::string& kind, const mx::Array& input, const mx::Array& output,
                                     const models::KVCache& cache) {
    std::string types;
    bool floatCache = false;
    for (const mx::Array& array : cache.innerState()) {
        if (!array.valid()) continue;
        if (!types.empty()) types += ",";
        types += mx::dtypeName(array.dtype());
        floatCache |= array.dtype() == mx::Dtype::float32;
    }
    // A float32 cache marks the layer only for kind "QSA"; for other kinds its type is printed
    // without the mark.
    const bool warn = input.dtype() == mx::Dtype::float32 || output.dtype() == mx::Dtype::float32 || (kind == "QSA" && floatCache);
    char number[32];
    std::snprintf(number, sizeof number, "%3lld", static_cast<long long>(layer));
    return "DTYPE-AUDIT couche " + std::string(number) + " " + kind + " · entrée " + std::string(mx::dtypeName(input.dtype())) + " · sortie " +
           std::string(mx::dtypeName(output.dtype())) + " · cache [" + types + "]" + (warn ? "   <-- FUITE ?" : "");
}

void Qwen4ExpDtypeAudit::report(std::int64_t layer, const std::string& kind, const mx::Array& input, const mx::Array& output,
                                const models::KVCache& cache) {
    {
        std::lock_guard<std::mutex> lock(seen().lock);
        // The index is claimed under the lock before formatting, so of two threads reporting the
        // same layer only one writes.
        if (!seen().layers.insert(layer).second) return;
    }
    const std::string text = line(layer, kind, input, output, cache) + "\n";
    // Text and line break go out in one call, which keeps lines from different threads whole.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void Qwen4ExpDtypeAudit::reset() {
    std::lock_guard<std::mutex> lock(seen().lock);
    seen().layers.clear();
}

}  // namespace korvel::brightarc
