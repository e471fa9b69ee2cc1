#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Lets menu commands that act on the selected Session find the state of the window they are aimed
// at, named by its identifier (normally the key window's; see WorkspaceWindowIdentifiers). The
// application shell makes one at launch, registers every window's state and unregisters it when
// the window closes. Main thread only. A missing identifier or one without a state answers none
// or false and changes nothing.
class WorkspaceWindowCommandRouter final {
public:
    // Replaces a state registered earlier under the same identifier. (`register` is a C++ keyword.)
    void registerState(std::shared_ptr<WorkspaceWindowState> state, std::string windowIdentifier);
    // An identifier without a state is ignored.
    void unregister(std::string_view windowIdentifier);

    std::optional<UUID> selectedSessionID(std::optional<std::string_view> windowIdentifier) const;
    // Asks the window to present its file importer: true when it shows a Session and the request
    // was made; false, changing nothing, when it shows none.
    bool requestAttachmentImport(std::optional<std::string_view> windowIdentifier);

    const std::map<std::string, std::shared_ptr<WorkspaceWindowState>, std::less<>>& statesByWindowIdentifier() const {
        return statesByWindowIdentifier_;
    }

private:
    WorkspaceWindowState* state(std::optional<std::string_view> windowIdentifier) const;

    std::map<std::string, std::shared_ptr<WorkspaceWindowState>, std::less<>> statesByWindowIdentifier_;
};

}  // namespace korvel
