#pragma once

#include <optional>
#include <span>
#include <string>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELModels/UserInput.h"
#include "KORVELRuntimeEngine/ResolvedMedia.h"

namespace korvel::runtime {

// How the engine has media processed, at preflight and at generation alike (a processor that
// honours a resize would otherwise count other image tokens than it generates from): no resize,
// audio at 48,000 Hz in one channel of linear PCM, no pixel bounds.
models::UserInput::Processing runtimeMediaProcessing();

// The model library's input for one Local request: a system message with the companion
// instructions when there are any, then the user message with the prompt and the files of the
// image, video and audio items (each kind in the order given; PDFs are not handed over);
// `runtimeMediaProcessing()`; no tools; `additionalContext` (a JSON object, or nothing) for the
// chat template. Pure; any thread.
models::UserInput userInput(std::string prompt, std::span<const ResolvedMedia> media,
                            std::optional<std::string> instructions, std::optional<JSON> additionalContext);

}  // namespace korvel::runtime
