/*
 * Keeps window states by identifier and sends menu commands to them through one private lookup,
 * state(), which turns both a missing and an unknown identifier into null. The commands test for
 * that null before they touch a window.
 */
#include "Application/Workspace/WorkspaceWindowCommandRouter.h"

#include <utility>

namespace korvel {

void WorkspaceWindowCommandRouter::registerState(std::shared_ptr<WorkspaceWindowState> state, std::string windowIdentifier) {
    statesByWindowIdentifier_.insert_or_assign(std::move(windowIdentifier), std::move(state));
}

void WorkspaceWindowCommandRouter::unregister(std::string_view windowIdentifier) {
    const auto found = statesByWindowIdentifier_.find(windowIdentifier);
    // Erased through the iterator: find accepts a string_view through the transparent comparator,
    // but erasing by such a key needs C++23.
    if (found != statesByWindowIdentifier_.end()) statesByWindowIdentifier_.erase(found);
}

WorkspaceWindowState* WorkspaceWindowCommandRouter::state(std::optional<std::string_view> windowIdentifier) const {
    if (!windowIdentifier) return nullptr;
    const auto found = statesByWindowIdentifier_.find(*windowIdentifier);
    return found == statesByWindowIdentifier_.end() ? nullptr : found->second.get();
}

std::optional<UUID> WorkspaceWindowCommandRouter::selectedSessionID(std::optional<std::string_view> windowIdentifier) const {
    const WorkspaceWindowState* target = state(windowIdentifier);
    if (target == nullptr) return std::nullopt;
    return target->selectedSessionID();
}

bool WorkspaceWindowCommandRouter::requestAttachmentImport(std::optional<std::string_view> windowIdentifier) {
    WorkspaceWindowState* target = state(windowIdentifier);
    if (target == nullptr || !target->selectedSessionID()) return false;
    // Sets an observed flag only; if it is already true, the write is silent and the answer is
    // still true.
    target->showsAttachmentImporter.set(true);
    return true;
}

}  // namespace korvel
