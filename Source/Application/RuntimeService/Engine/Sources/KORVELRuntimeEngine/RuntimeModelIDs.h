#pragma once

#include <string_view>

namespace korvel::runtime::RuntimeModelIDs {

// Curated models that take their own paths through the engine.
inline constexpr std::string_view nemotron = "CM-NEMOTRON35-30B-A3B-4B";
inline constexpr std::string_view brightArc = "CM-QWEN38-BRIGHT-ARC-4B";
inline constexpr std::string_view gemma4Unified = "CM-GEMMA4-12B-IT-4B";
inline constexpr std::string_view gemma4MixtureOfExperts = "CM-GEMMA4-26B-A4B-IT-4B";
inline constexpr std::string_view gemma4Dense = "CM-GEMMA4-31B-IT-4B";

// The models whose loading, measuring or running holds the array cache at zero.
inline bool disablesArrayCache(std::string_view modelID) { return modelID == nemotron || modelID == brightArc; }

}  // namespace korvel::runtime::RuntimeModelIDs
