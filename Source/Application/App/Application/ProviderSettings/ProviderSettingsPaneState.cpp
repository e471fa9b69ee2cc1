/*
 * Builds the pane's texts and picker options from the connection store and sends list actions back
 * to it. Rows and options are computed on request; the pane itself keeps the edited connection,
 * the last failure, the active state, the key disclosure and a snapshot of the connections.
 * Saving, deleting and choosing a default go through one wrapper that turns an Error into text for
 * the message line. The revealed key is dropped on events the view must report: another connection
 * edited, the window inactive, the pane gone, or the connections changed.
 */
#include "Application/ProviderSettings/ProviderSettingsPaneState.h"

#include <algorithm>

#include "KORVELPlatform/Error.h"
#include "Providers/ProviderConnectionStore.h"

namespace korvel {
namespace {

// The picker options and the displayed default both build their keys here, so the two match as
// plain strings.
std::string selectionKey(const UUID& connectionID, const std::string& modelID) { return connectionID.uuidString() + "|" + modelID; }

}  // namespace

// Starting the snapshot from the current list keeps the first store notification from counting as
// a change of connections.
ProviderSettingsPaneState::ProviderSettingsPaneState(ProviderConnectionStore& store)
    : store_(store), seenConnections_(store.connections()) {}

std::optional<std::string> ProviderSettingsPaneState::messageLine() const {
    if (auto loadError = store_.loadError()) return loadError;
    if (error_) return error_;
    return store_.maintenanceNotice();
}

bool ProviderSettingsPaneState::canAddConnection() const { return !store_.loadError().has_value(); }

void ProviderSettingsPaneState::addConnection() { setEditing(ProviderConnection()); }

void ProviderSettingsPaneState::edit(const ProviderConnection& connection) { setEditing(connection); }

void ProviderSettingsPaneState::closeEditor() { setEditing(std::nullopt); }

void ProviderSettingsPaneState::setEditing(std::optional<ProviderConnection> editing) {
    // Both ids are taken before the move below, which leaves `editing` unfit for comparing.
    // Reopening the same connection keeps a revealed key; opening another one or closing the
    // editor clears it.
    const std::optional<UUID> before = editing_ ? std::optional<UUID>(editing_->id) : std::nullopt;
    const std::optional<UUID> after = editing ? std::optional<UUID>(editing->id) : std::nullopt;
    editing_ = std::move(editing);
    if (before != after) keyDisclosure_.clear();
}

template <class Action>
void ProviderSettingsPaneState::reporting(Action&& action) {
    try {
        action();
    } catch (const Error& failure) {
        error_ = failure.description();
    }
}

void ProviderSettingsPaneState::disable(const ProviderConnection& connection) {
    ProviderConnection disabled = connection;
    disabled.enabled = false;
    reporting([&] { store_.save(disabled, ""); });
}

void ProviderSettingsPaneState::deleteConnection(const UUID& id) {
    reporting([&] { store_.deleteConnection(id); });
}

ProviderSettingsPaneState::KeyLine ProviderSettingsPaneState::apiKeyRow(const ProviderConnection& connection) const {
    KeyLine line;
    line.hasSavedKey = ProviderAPIKeyDisclosure::hasSavedKey(connection);
    const auto& revealed = keyDisclosure_.revealed();
    // Id and version must both match: a key revealed at version 3 is not shown on a row at version
    // 4, even before `storeChanged` has run.
    if (appearsActive_ && line.hasSavedKey && revealed && revealed->id == connection.id && revealed->version == connection.version) {
        line.shownKey = revealed->key;
    }
    // Label and symbol follow the key actually shown, so an inactive pane offers "Show" even if
    // the disclosure still holds a key.
    line.toggleLabel = line.shownKey ? "Hide API key" : "Show API key";
    line.toggleSymbol = line.shownKey ? "eye.slash" : "eye";
    line.toggleAccessibleName = line.toggleLabel + " for " + connection.name;
    line.toggleIdentifier = "client-api-key-toggle-" + connection.id.uuidString();
    line.readFailed = keyDisclosure_.failedConnectionID() == connection.id;
    return line;
}

void ProviderSettingsPaneState::toggleKey(const ProviderConnection& connection) { keyDisclosure_.toggle(connection, store_); }

std::string ProviderSettingsPaneState::modelLine(const ProviderConnection& connection) {
    const auto enabled = std::count_if(connection.models.begin(), connection.models.end(), [](const ProviderModelChoice& m) { return m.enabled; });
    return std::to_string(enabled) + " models enabled · " + (connection.enabled ? "Available in Sessions" : "Disabled");
}

std::string ProviderSettingsPaneState::testLine(const ProviderConnection& connection, const std::function<std::string(Date)>& formatDate) {
    const std::optional<ProviderTestResult> test = connection.validTest();
    if (!test) return "Model generation not tested for these settings";
    return test->modelID + ": text" + (test->streaming ? " and streaming" : "") + " tested " + formatDate(test->testedAt);
}

std::vector<ProviderSettingsPaneState::TargetEntry> ProviderSettingsPaneState::targets() const {
    std::vector<TargetEntry> entries;
    for (const ProviderConnection& connection : store_.connections()) {
        // A disabled connection adds no options, whatever its models say: with two enabled models
        // it still contributes none.
        if (!connection.enabled) continue;
        for (const ProviderModelChoice& model : connection.models) {
            if (!model.enabled) continue;
            entries.push_back({selectionKey(connection.id, model.id), KORVELProviderTarget{connection.id, model.id, std::nullopt},
                               connection.name + " · " + model.id});
        }
    }
    return entries;
}

std::string ProviderSettingsPaneState::displayedTargetKey() const {
    // The default is not checked against `targets`, so a default whose model was disabled still
    // yields its own key.
    const std::optional<KORVELProviderTarget> target = store_.defaultTarget();
    return target ? selectionKey(target->connectionID, target->modelID) : std::string(localSelectionKey);
}

void ProviderSettingsPaneState::chooseTarget(const std::string& key) {
    // Cannot clash with a model's key, since those contain "|" and "local" does not.
    if (key == localSelectionKey) {
        reporting([&] { store_.setDefault(std::nullopt); });
        return;
    }
    // The options are rebuilt at the moment of choice, so a key from a picker drawn before its
    // model was disabled finds nothing and leaves the default alone.
    const std::vector<TargetEntry> entries = targets();
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const TargetEntry& entry) { return entry.selectionKey == key; });
    if (found == entries.end()) return;
    reporting([&] { store_.setDefault(found->target); });
}

void ProviderSettingsPaneState::setAppearsActive(bool active) {
    // Clears only on the step from active to inactive, so repeated inactive reports do nothing
    // more.
    if (appearsActive_ && !active) keyDisclosure_.clear();
    appearsActive_ = active;
}

void ProviderSettingsPaneState::disappeared() { keyDisclosure_.clear(); }

void ProviderSettingsPaneState::storeChanged() {
    std::vector<ProviderConnection> now = store_.connections();
    // Compares by value, so a notification about another store property, such as the default
    // target, leaves a revealed key in place.
    if (now == seenConnections_) return;
    seenConnections_ = std::move(now);
    keyDisclosure_.clear();
}

}  // namespace korvel
