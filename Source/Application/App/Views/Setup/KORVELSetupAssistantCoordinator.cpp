/*
 * Holds one setup record in memory and writes it to the user defaults as JSON text. Construction
 * tries the stored bytes as the current version, then as the older one. The changing operations,
 * apart from setState, alter the record, emit stateChanged and then persist, so a directly
 * connected slot runs before the new value is stored.
 */
#include "Views/Setup/KORVELSetupAssistantCoordinator.h"

#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

namespace {

// A standard exception thrown while decoding becomes an empty result, which lets the caller try
// the next record type.
template <class Record>
std::optional<Record> decoded(const std::vector<std::uint8_t>& bytes) {
    try {
        return decodeJSONText<Record>(std::string(bytes.begin(), bytes.end()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

KORVELSetupAssistantCoordinator::KORVELSetupAssistantCoordinator(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    if (auto stored = loadStoredState()) state_ = std::move(*stored);
}

std::optional<KORVELSetupPersistentState> KORVELSetupAssistantCoordinator::loadStoredState() {
    const auto bytes = defaults_->data(stateKey);
    if (!bytes) return std::nullopt;
    // Decoding alone is not enough; the version must match too. A record marked 3 passes neither
    // test and leaves the default record in place.
    if (auto current = decoded<KORVELSetupPersistentState>(*bytes); current && current->schemaVersion == 2) return current;
    if (const auto old = decoded<KORVELSetupPersistentStateV1>(*bytes); old && old->schemaVersion == 1) {
        KORVELSetupPersistentState migrated;
        migrated.isCompleted = old->isCompleted;
        migrated.lastStep = old->lastStep;
        // persist writes state_, not a parameter, so the migrated record has to be put there
        // first.
        state_ = migrated;
        persist();
        return migrated;
    }
    return std::nullopt;
}

void KORVELSetupAssistantCoordinator::setState(KORVELSetupPersistentState state) {
    if (state == state_) return;
    state_ = std::move(state);
    emit stateChanged();
}

void KORVELSetupAssistantCoordinator::persist() {
    std::string text;
    try {
        text = toJSON(state_).dump();
    } catch (const std::exception&) {
        return;
    }
    defaults_->setData(stateKey, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void KORVELSetupAssistantCoordinator::visit(KORVELSetupStep step) {
    if (state_.lastStep == step) return;
    state_.lastStep = step;
    emit stateChanged();
    persist();
}

void KORVELSetupAssistantCoordinator::complete() {
    state_.isCompleted = true;
    // Observers are told twice: first with the record completed but the old last step, then with
    // the step at readiness. Only the final record is written.
    emit stateChanged();
    state_.lastStep = KORVELSetupStep::readiness;
    emit stateChanged();
    persist();
}

void KORVELSetupAssistantCoordinator::recordModelVerification(const std::optional<KORVELSetupModelVerification>& verification) {
    if (state_.modelVerification == verification) return;
    state_.modelVerification = verification;
    emit stateChanged();
    persist();
}

void KORVELSetupAssistantCoordinator::setSuppressesAutomaticPresentation(bool suppresses) {
    if (state_.suppressesAutomaticPresentation == suppresses) return;
    state_.suppressesAutomaticPresentation = suppresses;
    emit stateChanged();
    persist();
}

void KORVELSetupAssistantCoordinator::preserveRestoredModelRoles() {
    if (state_.preservesRestoredModelRoles == true) return;
    state_.preservesRestoredModelRoles = true;
    emit stateChanged();
    persist();
}

}  // namespace korvel
