/*
 * Captures the reasoning presentation for a model from its catalogue contract, the defaults and
 * the feature switch, and stores a BrightArc configuration in a session that has no request in
 * preparation or generation.
 */
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPreferenceKeys.h"

namespace korvel {

KORVELReasoningPresentationSnapshot WorkspaceModel::reasoningPresentationSnapshot(
    const std::string& modelID, const std::string& revision, const std::optional<RuntimeBrightArcRequest>& brightArc) const {
    assertOnMain();
    std::optional<KORVELReasoningOutputContract> contract;
    if (const auto& catalogue = localModels_->catalogue()) {
        for (const CuratedModel& model : catalogue->models) {
            // ID and revision must both match, and a catalogue model without a revision never
            // does. With no match the contract stays empty and the capture goes ahead without it.
            if (model.id == modelID && model.revision && *model.revision == revision) {
                contract = model.reasoningOutputContract;
                break;
            }
        }
    }
    const bool featureOn = featureEnabled(FeatureID::sessionReasoningOutput, {"mlx"});
    return captureReasoningPresentation(*reasoningDefaults_, featureOn, contract, brightArc && brightArc->thinkingEnabled());
}

bool WorkspaceModel::saveBrightArcConfiguration(const RuntimeBrightArcRequest& request, const UUID& sessionID) {
    assertOnMain();
    if (isPersistenceShutdownRequested() || isDataMaintenanceInProgress()) return false;
    // A session being prepared or generating is refused, so its configuration doesn't change under
    // a request already on its way.
    if (generationRequestIDsBySession().contains(sessionID) || requestPreparationIDsBySession().contains(sessionID)) return false;
    const KORVELSession* found = findSession(sessionID);
    if (found == nullptr || found->isArchived) return false;
    const KORVELSession edited = editSession(sessionID, [&](KORVELSession& session) {
        session.brightArcConfigurationJSON = request.configurationJSON;
        session.updatedAt = now();
    });
    (void)persist(edited);
    return true;
}

}  // namespace korvel
