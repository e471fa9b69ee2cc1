/*
 * Stores the window snapshot as JSON bytes under one defaults key and reads it back. The detached
 * list is normalised in both directions, so a record that holds an unsorted or repeated list still
 * loads in the form save would write.
 */
#include "Application/Workspace/WorkspaceWindowRestorationStore.h"

#include <utility>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

WorkspaceWindowRestorationStore::WorkspaceWindowRestorationStore(std::shared_ptr<UserDefaults> defaults, std::string key)
    : defaults_(std::move(defaults)), key_(std::move(key)) {}

WorkspaceWindowRestorationSnapshot WorkspaceWindowRestorationStore::load() const {
    const auto bytes = defaults_->data(key_);
    if (!bytes) return {};
    WorkspaceWindowRestorationSnapshot snapshot;
    try {
        // The view borrows from bytes, which must stay alive until parsing ends.
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        fromJSON(readJSON(text), snapshot);
    } catch (const Error&) {
        return {};
    }
    // Tested after decoding: a version 2 record with all required members decodes, yet is dropped
    // whole.
    if (snapshot.schemaVersion != 1) return {};
    snapshot.detachedSessionIDs = WorkspaceWindowRestorationSnapshot::normalized(std::move(snapshot.detachedSessionIDs));
    return snapshot;
}

void WorkspaceWindowRestorationStore::save(const WorkspaceWindowRestorationSnapshot& snapshot) {
    WorkspaceWindowRestorationSnapshot normalized = snapshot;
    // Moves the list out of the local copy, so the caller's snapshot keeps its own order.
    normalized.detachedSessionIDs = WorkspaceWindowRestorationSnapshot::normalized(std::move(normalized.detachedSessionIDs));
    const std::string text = toJSON(normalized).dump();
    try {
        defaults_->setData(key_, std::vector<std::uint8_t>(text.begin(), text.end()));
    } catch (const Error&) {
        // The record is a convenience: a failed write keeps the previous one and the next change
        // tries again.
    }
}

}  // namespace korvel
