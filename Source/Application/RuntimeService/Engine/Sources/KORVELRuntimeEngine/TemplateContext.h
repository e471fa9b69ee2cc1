#pragma once

#include <optional>
#include <string_view>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/ModelOutput/KORVELReasoningOutputContract.h"

namespace korvel::runtime {

// The extra chat-template context of a request: {"enable_thinking": Bool} or nothing.
//
// The Nemotron model takes a contract only of the `nemotronThinking` adapter and always gets the
// switch: true when `modelThinkingEnabled` is true, false otherwise. Every other model refuses a
// thinking switch; a `gemmaThoughtChannel` contract gets {"enable_thinking": true}, any other
// contract (or none) no context. Refusals throw EngineError(unsupportedModelIdentity). Pure; any
// thread.
std::optional<JSON> templateContext(std::string_view modelID, const std::optional<KORVELReasoningOutputContract>& reasoningContract,
                                    std::optional<bool> modelThinkingEnabled);

}  // namespace korvel::runtime
