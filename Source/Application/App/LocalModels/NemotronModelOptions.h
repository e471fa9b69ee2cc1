#pragma once

#include <optional>
#include <string_view>

#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel {

class LocalModelLibrary;

// The pinned Nemotron model's own options: when they apply, and the switches that hold them.
namespace NemotronModelOptions {

// The Boolean user-defaults keys of the options sheet; each absent key reads false.
inline constexpr std::string_view thinkingEnabledKey = "advanced.nemotronThinkingEnabled";
inline constexpr std::string_view separatesReasoningKey = "advanced.separateModelReasoning";
inline constexpr std::string_view includeReasoningInExportsKey = "advanced.includeReasoningInExports";
inline constexpr std::string_view retainRawModelStreamForDiagnosticsKey = "advanced.retainRawModelStreamForDiagnostics";

// True when `model` is the pinned Nemotron catalogue model and the library has it installed;
// false for none. Main thread only, like the library.
bool isAvailable(const std::optional<CuratedModel>& model, const LocalModelLibrary& library);

}  // namespace NemotronModelOptions

}  // namespace korvel
