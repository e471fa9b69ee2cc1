#pragma once

// What a forward pass leaves behind, layer by layer, about the sequences each stateful sublayer
// takes its per-request state from. Only layers given a sink record. One capture belongs to one
// forward pass at a time; recording takes no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <variant>

#include "KORVELArray/Array.h"

namespace korvel::brightarc {

class Qwen4ExpVerificationCapture final {
public:
    // The layer keeps the last `length` entries of `source` along its sequence axis.
    struct Window {
        mx::Array source;
        std::int64_t length = 0;
    };
    // `source` holds one state per position along its sequence axis; the layer keeps the last.
    struct StateAtIndex {
        mx::Array source;
    };
    using Entry = std::variant<Window, StateAtIndex>;

    // Stores the entry under the layer and slot, replacing one already there.
    void record(std::int64_t layerIndex, std::int64_t slot, Entry entry);

    // Layer index → slot → entry. A slot is the index of the entry in the layer's per-request
    // arrays cache that the recorded sequence yields (0 convolution window and 1 recurrent states
    // of the gated delta-net, 2 the per-layer embedding's convolution, 3 the n-gram tokens).
    const std::map<std::int64_t, std::map<std::int64_t, Entry>>& entries() const { return entries_; }

private:
    std::map<std::int64_t, std::map<std::int64_t, Entry>> entries_;
};

// One layer's handle on the shared capture of a pass.
struct Qwen4ExpVerificationSink {
    std::int64_t layerIndex = 0;
    std::shared_ptr<Qwen4ExpVerificationCapture> capture;

    void record(std::int64_t slot, Qwen4ExpVerificationCapture::Entry entry) const {
        capture->record(layerIndex, slot, std::move(entry));
    }
};

}  // namespace korvel::brightarc
