#pragma once

#include "KORVELCore/Admission/LocalRequestMemoryProfile.h"

namespace korvel {

// A small request-memory profile: 1024 bytes per token, 256-token blocks of 256 KiB, no fixed
// bytes. An incremental request of 100 prompt tokens leases three blocks (768 KiB).
inline LocalRequestMemoryProfile smallRequestMemoryProfile() {
    LocalRequestMemoryProfile value;
    value.attentionLayerCount = 4;
    value.keyValueHeadCount = 1;
    value.keyHeadDimension = 32;
    value.valueHeadDimension = 32;
    value.bytesPerElementUpperBound = 4;
    value.allocationStepTokens = 256;
    value.evidenceID = "evidence";
    value.calculationMethod = "method";
    return value;
}

}  // namespace korvel
