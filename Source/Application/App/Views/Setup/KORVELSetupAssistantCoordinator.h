#pragma once

#include <QObject>

#include <memory>
#include <optional>

#include "KORVELPlatform/UserDefaults.h"
#include "Views/Setup/KORVELSetupPersistentState.h"

namespace korvel {

// The one owner of the setup assistant's stored record, kept in the user defaults under
// "KORVELSetupAssistantState" as the UTF-8 bytes of one JSON object. Loading takes a version-2
// record, migrates a version-1 one (and stores it again at once as version 2) and otherwise starts
// from the default record without writing anything. Nothing is ever reported: an unreadable record
// is replaced by the default in memory only, a failed encoding leaves the stored value as it was.
//
// `stateChanged` follows every real change of `state`; an equal record is stored silently. The
// operations below persist when they changed something (`complete` always does). Main thread only.
class KORVELSetupAssistantCoordinator final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* stateKey = "KORVELSetupAssistantState";

    explicit KORVELSetupAssistantCoordinator(std::shared_ptr<UserDefaults> defaults, QObject* parent = nullptr);

    const KORVELSetupPersistentState& state() const { return state_; }
    // Replaces the whole record without writing it; call `persist` to keep it.
    void setState(KORVELSetupPersistentState state);
    void persist();

    void visit(KORVELSetupStep step);
    void complete();
    void recordModelVerification(const std::optional<KORVELSetupModelVerification>& verification);
    void setSuppressesAutomaticPresentation(bool suppresses);
    void preserveRestoredModelRoles();

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

signals:
    void stateChanged();

private:
    std::optional<KORVELSetupPersistentState> loadStoredState();

    std::shared_ptr<UserDefaults> defaults_;
    KORVELSetupPersistentState state_;
};

}  // namespace korvel
