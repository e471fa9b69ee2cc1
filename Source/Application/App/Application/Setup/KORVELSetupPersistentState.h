#pragma once

#include <optional>
#include <string>

#include "KORVELCore/Foundation/JSONReader.h"
#include "Application/Setup/KORVELSetupStep.h"

namespace korvel {

// The Local model chosen during set-up.
struct KORVELSetupModelSelection {
    std::string modelID;
    std::string revision;

    friend bool operator==(const KORVELSetupModelSelection&, const KORVELSetupModelSelection&) = default;
};

// What the user decided about checking that model: `verified` (a Quick Test passed and was
// accepted; always with a selection) or `deferred` (continued without one; the selection of that
// moment, if any). JSON: {"verified":{"_0":{…}}}, {"deferred":{"_0":{…}}} or {"deferred":{}}.
struct KORVELSetupModelVerification {
    enum class Kind { verified, deferred };

    Kind kind = Kind::deferred;
    std::optional<KORVELSetupModelSelection> selection;

    static KORVELSetupModelVerification verified(KORVELSetupModelSelection selection) { return {Kind::verified, std::move(selection)}; }
    static KORVELSetupModelVerification deferred(std::optional<KORVELSetupModelSelection> selection) {
        return {Kind::deferred, std::move(selection)};
    }

    friend bool operator==(const KORVELSetupModelVerification&, const KORVELSetupModelVerification&) = default;
};

// The setup assistant's stored record, layout version 2: how far the user got, whether set-up is
// finished, whether the assistant may open by itself at start-up and the verification decision.
// Absent optionals are left out of the JSON; a missing key reads as none.
struct KORVELSetupPersistentState {
    static constexpr int currentSchemaVersion = 2;

    int schemaVersion = currentSchemaVersion;
    bool isCompleted = false;
    bool suppressesAutomaticPresentation = false;
    KORVELSetupStep lastStep = KORVELSetupStep::welcome;
    std::optional<bool> preservesRestoredModelRoles;
    std::optional<KORVELSetupModelVerification> modelVerification;

    friend bool operator==(const KORVELSetupPersistentState&, const KORVELSetupPersistentState&) = default;
};

// The older layout, version 1, read only to migrate it.
struct KORVELSetupPersistentStateV1 {
    int schemaVersion = 1;
    bool didPresentAutomatically = false;
    bool isCompleted = false;
    KORVELSetupStep lastStep = KORVELSetupStep::welcome;
};

JSON toJSON(const KORVELSetupModelSelection& selection);
void fromJSON(const JSON& json, KORVELSetupModelSelection& selection);
// Throws EncodingError for `verified` without a selection, which no reader could take back.
JSON toJSON(const KORVELSetupModelVerification& verification);
// Fails with "Invalid number of keys found, expected one." unless exactly one of "verified" and
// "deferred" is there.
void fromJSON(const JSON& json, KORVELSetupModelVerification& verification);
JSON toJSON(const KORVELSetupPersistentState& state);
void fromJSON(const JSON& json, KORVELSetupPersistentState& state);
void fromJSON(const JSON& json, KORVELSetupPersistentStateV1& state);

}  // namespace korvel
