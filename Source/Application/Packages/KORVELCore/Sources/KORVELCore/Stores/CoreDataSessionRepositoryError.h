#pragma once

#include <optional>
#include <string>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// The one error of the session store. Values compare equal when they are the same case with equal
// payloads; each case has one user-facing description.
class CoreDataSessionRepositoryError final : public Error {
public:
    enum class Case {
        corruptSessionPayload,
        sessionPayloadEncodingFailed,
        staleSessionRevision,
        unsupportedStoreModel,
        restoreRevisionConflict,
        invalidRestoreSnapshot,
    };

    static CoreDataSessionRepositoryError corruptSessionPayload(std::optional<UUID> sessionID, std::string field);
    static CoreDataSessionRepositoryError sessionPayloadEncodingFailed(UUID sessionID, std::string field);
    static CoreDataSessionRepositoryError staleSessionRevision(UUID sessionID);
    static CoreDataSessionRepositoryError unsupportedStoreModel() { return CoreDataSessionRepositoryError(Case::unsupportedStoreModel); }
    static CoreDataSessionRepositoryError restoreRevisionConflict() { return CoreDataSessionRepositoryError(Case::restoreRevisionConflict); }
    static CoreDataSessionRepositoryError invalidRestoreSnapshot() { return CoreDataSessionRepositoryError(Case::invalidRestoreSnapshot); }

    Case kind() const { return case_; }
    // The Session the error is about: optional for a corrupt payload, set for the encoding and
    // revision cases, absent otherwise.
    const std::optional<UUID>& sessionID() const { return sessionID_; }
    // The attribute name for the two payload cases; empty otherwise.
    const std::string& field() const { return field_; }

    std::string description() const override;
    static std::string description(Case kind);

    friend bool operator==(const CoreDataSessionRepositoryError& left, const CoreDataSessionRepositoryError& right) {
        return left.case_ == right.case_ && left.sessionID_ == right.sessionID_ && left.field_ == right.field_;
    }

private:
    explicit CoreDataSessionRepositoryError(Case kind, std::optional<UUID> sessionID = std::nullopt, std::string field = {})
        : case_(kind), sessionID_(sessionID), field_(std::move(field)) {}

    Case case_;
    std::optional<UUID> sessionID_;
    std::string field_;
};

}  // namespace korvel
