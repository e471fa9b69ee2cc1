#pragma once

namespace korvel {

// The pinned BrightArc checkpoint: the one model the native engine runs and the one that reads
// PDFs natively. The revision is the exact commit of the model files the build was verified with.
inline constexpr const char* pinnedBrightArcModelID = "CM-QWEN38-BRIGHT-ARC-4B";
inline constexpr const char* pinnedBrightArcRevision = "5d3f2a9c8e7b6a4f1d0c9b8a7e6f5d4c3b2a1908";

}  // namespace korvel
