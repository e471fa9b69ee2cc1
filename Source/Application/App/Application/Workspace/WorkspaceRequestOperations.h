#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Application/RuntimeServing.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Context/KORVELContextStrategy.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPresentationSnapshot.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Task.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

class WorkspaceModel;

// Operations of the workspace model's request side (generation, stopping, Client requests) that
// other operations call before that side is built. Each member here is replaced by the real
// member of WorkspaceModel when it exists; tests script them.
//
// Called on the model's main executor with the model itself.
class WorkspaceRequestOperations {
public:
    virtual ~WorkspaceRequestOperations() = default;

    // Records a Client request's turns in the Session at `sessionIndex` and starts its stream;
    // a refusal only sets `errorMessage`.
    virtual void beginProviderGeneration(WorkspaceModel& model, const KORVELRequestSnapshot& snapshot, const ProviderConnection& connection,
                                         const std::optional<std::string>& credential, const UUID& sessionID, std::size_t sessionIndex) = 0;
};

// What runs until the real operations exist: members do nothing or answer false.
class UnbuiltWorkspaceRequestOperations final : public WorkspaceRequestOperations {
public:
    // Nothing starts: no Client request streams before Client streaming exists.
    void beginProviderGeneration(WorkspaceModel& model, const KORVELRequestSnapshot& snapshot, const ProviderConnection& connection,
                                 const std::optional<std::string>& credential, const UUID& sessionID, std::size_t sessionIndex) override;
};

}  // namespace korvel
