#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Application/Workspace/WorkspaceWindowRestorationSnapshot.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// Keeps the window restoration snapshot as one compact JSON record, a data value in the user
// defaults. The application shell makes one at launch, over the standard defaults and `standardKey`,
// and calls it from the main thread; each load–change–save there runs without interruption.
class WorkspaceWindowRestorationStore final {
public:
    static constexpr std::string_view standardKey = "KORVELWorkspaceWindowRestorationV1";

    WorkspaceWindowRestorationStore(std::shared_ptr<UserDefaults> defaults, std::string key = std::string(standardKey));

    // The stored snapshot with its detached list normalised. A missing record, a value that is not
    // data, undecodable JSON or another schema reads as the empty snapshot; the record itself is
    // left as it is until the next save.
    WorkspaceWindowRestorationSnapshot load() const;
    // Writes the snapshot with its detached list normalised, replacing the record. A write the
    // defaults refuse leaves the previous record and is not reported.
    void save(const WorkspaceWindowRestorationSnapshot& snapshot);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    const std::string& key() const { return key_; }

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::string key_;
};

}  // namespace korvel
