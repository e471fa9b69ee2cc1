#pragma once

#include <optional>
#include <set>

#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

// Which input modalities attachments may use for a Session's current target. The composer's
// controls and the companion's model choice both ask it. Pure; any thread.
namespace SessionAttachmentAdmissionPolicy {

// Without a target (a Local Session): `local`, or text and documents when it is not given.
// With a target (a Client Session): text and documents, plus images when `connection` is the
// target's connection and enables image input for the target's model. Never audio or video for a
// Client. `connection` may be null.
std::set<KORVELModelInputModality> modalities(const std::optional<std::set<KORVELModelInputModality>>& local,
                                              const std::optional<KORVELProviderTarget>& target, const ProviderConnection* connection);

}  // namespace SessionAttachmentAdmissionPolicy

}  // namespace korvel
