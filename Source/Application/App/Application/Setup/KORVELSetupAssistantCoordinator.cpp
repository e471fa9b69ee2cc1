/*
 * Keeps the setup assistant's progress in an observed record and mirrors it as JSON under one key
 * of the user defaults. Construction loads the stored record, taking the current layout as it is
 * or converting version 1. After that, each change updates the record in memory and then writes it
 * out whole. Setters of a single field return early when the value is already there, while
 * completing and resetting always write. Construction and writing must happen on the main
 * executor.
 */
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"

#include <exception>
#include <string>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "KORVELPlatform/Logger.h"

namespace korvel {

namespace {

const Logger& logger() {
    static const Logger log("SetupAssistant");
    return log;
}

// Decoding errors are dropped: an unreadable record is simply not this layout.
template <class Record>
std::optional<Record> decoded(const std::vector<std::uint8_t>& bytes) {
    try {
        return decodeJSONText<Record>(std::string(bytes.begin(), bytes.end()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

KORVELSetupAssistantCoordinator::KORVELSetupAssistantCoordinator(Executor& mainExecutor, std::shared_ptr<UserDefaults> defaults)
    : registrar_(mainExecutor), defaults_(std::move(defaults)) {
    registrar_.assertOnExecutor();
    const auto bytes = defaults_->data(stateKey);
    if (!bytes) return;
    auto loaded = decodeStored(*bytes);
    // Bytes that fit neither layout leave the initial state in place and are not overwritten here;
    // the next `persist` replaces them.
    if (!loaded) return;
    state.set(std::move(loaded->state));
    // Writing the converted record back at once lets the next start read the current layout
    // directly.
    if (loaded->migrated) persist();
}

// Decoding alone does not settle the layout, so the version number must match too. From a version
// 1 record only `isCompleted` and `lastStep` carry over, and the other fields keep their defaults.
// The second member of the result tells the constructor whether a conversion took place.
std::optional<KORVELSetupAssistantCoordinator::Loaded> KORVELSetupAssistantCoordinator::decodeStored(const std::vector<std::uint8_t>& bytes) {
    if (auto current = decoded<KORVELSetupPersistentState>(bytes); current && current->schemaVersion == KORVELSetupPersistentState::currentSchemaVersion) {
        return Loaded{std::move(*current), false};
    }
    if (const auto old = decoded<KORVELSetupPersistentStateV1>(bytes); old && old->schemaVersion == 1) {
        KORVELSetupPersistentState migrated;
        migrated.isCompleted = old->isCompleted;
        migrated.lastStep = old->lastStep;
        return Loaded{migrated, true};
    }
    return std::nullopt;
}

void KORVELSetupAssistantCoordinator::persist() {
    registrar_.assertOnExecutor();
    std::string text;
    try {
        // The text is built before the store is touched, so a record that cannot be serialised
        // leaves the stored one as it was.
        text = toJSON(state()).dump();
    } catch (const std::exception&) {
        return;
    }
    try {
        defaults_->setData(stateKey, std::vector<std::uint8_t>(text.begin(), text.end()));
        // A successful write re-arms the log: in the sequence fail, fail, success, fail, the first
        // and the last failure are logged. The record in memory keeps its change either way.
        writeFailureLogged_ = false;
    } catch (...) {
        // Logged once while the store keeps refusing; the store's description names its file,
        // never the record.
        if (!writeFailureLogged_) logger().error("The setup progress could not be saved: " + errorDescription(std::current_exception()));
        writeFailureLogged_ = true;
    }
}

void KORVELSetupAssistantCoordinator::visit(KORVELSetupStep step) {
    if (state().lastStep == step) return;
    state.modify([&](KORVELSetupPersistentState& record) { record.lastStep = step; });
    persist();
}

// One write after both changes stores the completion and the final step together.
void KORVELSetupAssistantCoordinator::complete() {
    state.modify([](KORVELSetupPersistentState& record) { record.isCompleted = true; });
    state.modify([](KORVELSetupPersistentState& record) { record.lastStep = KORVELSetupStep::readiness; });
    persist();
}

// An empty optional is a valid argument and clears an earlier verification.
void KORVELSetupAssistantCoordinator::recordModelVerification(const std::optional<KORVELSetupModelVerification>& verification) {
    if (state().modelVerification == verification) return;
    state.modify([&](KORVELSetupPersistentState& record) { record.modelVerification = verification; });
    persist();
}

void KORVELSetupAssistantCoordinator::setSuppressesAutomaticPresentation(bool suppresses) {
    if (state().suppressesAutomaticPresentation == suppresses) return;
    state.modify([&](KORVELSetupPersistentState& record) { record.suppressesAutomaticPresentation = suppresses; });
    persist();
}

// Works one way: no method here sets the flag to false, and only a reset replaces the record that
// holds it.
void KORVELSetupAssistantCoordinator::preserveRestoredModelRoles() {
    if (state().preservesRestoredModelRoles == true) return;
    state.modify([](KORVELSetupPersistentState& record) { record.preservesRestoredModelRoles = true; });
    persist();
}

// Stores a default record instead of removing the key, which also discards the model verification
// and the presentation setting.
void KORVELSetupAssistantCoordinator::resetToDefaultRecord() {
    state.set(KORVELSetupPersistentState{});
    persist();
}

}  // namespace korvel
