#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Memory/LocalMemoryRecords.h"

namespace korvel {

// The user's text for a refused Local memory admission.
namespace LocalMemoryAdmissionPresentation {

// For a refusal that names no reason.
inline constexpr std::string_view unknownReasonMessage =
    "KORVEL could not safely reserve Local memory for this operation. Finish another Local request or reduce the transmitted "
    "context, then try again.";

// The reason's text (the one table the admission errors use), or the text for no reason.
std::string message(const std::optional<LocalMemoryReasonCode>& reason);

}  // namespace LocalMemoryAdmissionPresentation

}  // namespace korvel
