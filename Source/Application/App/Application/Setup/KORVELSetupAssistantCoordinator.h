#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Application/Setup/KORVELSetupPersistentState.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// The one owner of the setup assistant's stored record (one per process, the application
// delegate's), kept in the user defaults under "KORVELSetupAssistantState" as the UTF-8 bytes of
// one compact JSON object. Loading takes a version-2 record, migrates a version-1 one (and stores
// it again at once as version 2) and otherwise starts from the default record without writing
// anything. Nothing is ever shown to the user: an unreadable record is replaced by the default in
// memory only; a record that cannot be encoded, or a store that refuses the write, leaves the
// stored value as it was while `state` keeps the change (a refused write is logged once until a
// write succeeds again, without the record's contents).
//
// Bound to the main executor (asserted). `state` is observable and equality-gated: storing an
// equal record is silent and writes nothing; a caller that replaces the record and wants it kept
// calls `persist()`. The operations below persist when they changed something (`complete` always
// does).
class KORVELSetupAssistantCoordinator final {
public:
    static constexpr const char* stateKey = "KORVELSetupAssistantState";

    KORVELSetupAssistantCoordinator(Executor& mainExecutor, std::shared_ptr<UserDefaults> defaults);
    KORVELSetupAssistantCoordinator(const KORVELSetupAssistantCoordinator&) = delete;
    KORVELSetupAssistantCoordinator& operator=(const KORVELSetupAssistantCoordinator&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }
    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

private:
    // Declared first: the property below names it.
    ObservationRegistrar registrar_;
    std::shared_ptr<UserDefaults> defaults_;

public:
    Observed<KORVELSetupPersistentState> state{registrar_, "state"};

    // Writes the current record under `stateKey`.
    void persist();

    // Sets `lastStep` unless it is that step already.
    void visit(KORVELSetupStep step);
    // Marks set-up finished on `readiness`; both field writes are heard, even when equal, and the
    // record is always written.
    void complete();
    // Records the decision (none clears it) unless it equals the current one.
    void recordModelVerification(const std::optional<KORVELSetupModelVerification>& verification);
    void setSuppressesAutomaticPresentation(bool suppresses);
    // Sets `preservesRestoredModelRoles` to true unless it is already.
    void preserveRestoredModelRoles();
    // The factory reset's step: the default record, stored at once.
    void resetToDefaultRecord();

    // The record the bytes hold by the load order: version 2, else a version-1 record migrated,
    // else none; `migrated` tells which.
    struct Loaded {
        KORVELSetupPersistentState state;
        bool migrated = false;
    };
    static std::optional<Loaded> decodeStored(const std::vector<std::uint8_t>& bytes);

private:
    bool writeFailureLogged_ = false;
};

}  // namespace korvel
