/*
 * Files each entry under its layer, then its slot, creating the layer's map on first use.
 */
#include "KORVELBrightArcNative/Qwen4ExpVerificationCapture.h"

namespace korvel::brightarc {

void Qwen4ExpVerificationCapture::record(std::int64_t layerIndex, std::int64_t slot, Entry entry) {
    entries_[layerIndex].insert_or_assign(slot, std::move(entry));
}

}  // namespace korvel::brightarc
