#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

Task<void> WorkspaceModel::recoverRuntimeAfterInterruption(UUID) {
    assertOnMain();
    ++runtimeRecoveryRequestCount;
    co_return;
}

}  // namespace korvel
