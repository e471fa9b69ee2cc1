#pragma once

// The one-line text of the input kinds a model accepts, shared by the catalogue, the model
// details and the composer. Pure; any thread.

#include <set>
#include <string>

#include "KORVELCore/Attachments/KORVELMedia.h"

namespace korvel::ModelCapabilityPresentation {

// The labels "Text", "Documents", "Images", "Audio" and "Video" of the modalities present, in
// that order, joined by ", "; empty for an empty set.
std::string supportedInputDescription(const std::set<KORVELModelInputModality>& modalities);

}  // namespace korvel::ModelCapabilityPresentation
