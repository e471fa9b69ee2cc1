#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Stores/KORVELRecoverableDataRepository.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

Task<void> WorkspaceModel::recoverInterruptedDataRestores() {
    assertOnMain();
    auto* recoverable = dynamic_cast<KORVELRecoverableDataRepository*>(&repositories_->sessions());
    if (recoverable == nullptr) co_return;
    const std::optional<std::filesystem::path> storeURL = co_await repositories_->run([recoverable] { return recoverable->recoveryStoreURL(); });
    assertOnMain();
    if (!storeURL) co_return;
    // The store file lies in a folder of the storage root: "<root>/Database/KORVEL.sqlite".
    const std::filesystem::path root = storeURL->parent_path().parent_path();

    KORVELRecoverableDataRestore* restore = dataRestore_.get();
    auto discovery = runOn(*maintenanceExecutor_, [restore, root] { return restore->pending(root); }).withStopToken(std::stop_token());
    const std::vector<KORVELRecoverableDataRestore::Prepared> pending = co_await std::move(discovery);
    assertOnMain();
    // The first failure stops here; later transactions wait for the next start-up.
    for (const KORVELRecoverableDataRestore::Prepared& prepared : pending) {
        Task<void> rollback = rollbackDataRestore(prepared, *recoverable);
        co_await std::move(rollback);
    }
}

}  // namespace korvel
