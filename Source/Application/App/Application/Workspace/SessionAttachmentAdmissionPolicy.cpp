/*
 * Picks modalities by target: without one, `local` is returned as given, even an empty set; with
 * one, `local` is ignored.
 */
#include "Application/Workspace/SessionAttachmentAdmissionPolicy.h"

namespace korvel {

std::set<KORVELModelInputModality> SessionAttachmentAdmissionPolicy::modalities(
    const std::optional<std::set<KORVELModelInputModality>>& local, const std::optional<KORVELProviderTarget>& target,
    const ProviderConnection* connection) {
    using M = KORVELModelInputModality;
    if (!target) return local.value_or(std::set<M>{M::text, M::document});
    std::set<M> admitted{M::text, M::document};
    // A connection with another id adds nothing, which leaves text and documents.
    if (connection != nullptr && connection->id == target->connectionID && connection->imageInputEnabled(target->modelID)) {
        admitted.insert(M::image);
    }
    return admitted;
}

}  // namespace korvel
