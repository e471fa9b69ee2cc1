#pragma once

#include <string>

#include "KORVELPlatform/Error.h"
#include "LocalModels/ModelManagementProtection.h"

namespace korvel {

// Why the Local model library refused or stopped an operation. Values compare equal when they
// are the same case with the same text (and protection).
class LocalModelLibraryError final : public Error {
public:
    enum class Case {
        factoryResetPreparationFailed,
        installationValidationFailed,
        protectedModel,
        operationInProgress,
        modelNotInstalled,
        modelAlreadyInstalled,
        destinationAlreadyExists,
        invalidFallbackCandidate,
        acknowledgementMissing,
    };

    static LocalModelLibraryError operationInProgress() { return LocalModelLibraryError(Case::operationInProgress, {}); }
    static LocalModelLibraryError modelAlreadyInstalled() { return LocalModelLibraryError(Case::modelAlreadyInstalled, {}); }
    static LocalModelLibraryError destinationAlreadyExists() { return LocalModelLibraryError(Case::destinationAlreadyExists, {}); }
    static LocalModelLibraryError invalidFallbackCandidate() { return LocalModelLibraryError(Case::invalidFallbackCandidate, {}); }
    static LocalModelLibraryError modelNotInstalled() { return LocalModelLibraryError(Case::modelNotInstalled, {}); }
    static LocalModelLibraryError acknowledgementMissing() { return LocalModelLibraryError(Case::acknowledgementMissing, {}); }
    // The model holds a role that keeps it from being disabled or removed.
    static LocalModelLibraryError protectedModel(ModelManagementProtection protection) {
        LocalModelLibraryError error(Case::protectedModel, {});
        error.protection_ = protection;
        return error;
    }
    // Carries its whole message.
    static LocalModelLibraryError installationValidationFailed(std::string message) {
        return LocalModelLibraryError(Case::installationValidationFailed, std::move(message));
    }
    static LocalModelLibraryError factoryResetPreparationFailed(std::string reason) {
        return LocalModelLibraryError(Case::factoryResetPreparationFailed, std::move(reason));
    }

    Case kind() const { return case_; }
    const std::string& text() const { return text_; }
    // The role of `protectedModel`; sessionDefault for every other case.
    ModelManagementProtection protection() const { return protection_; }
    std::string description() const override;

    friend bool operator==(const LocalModelLibraryError& a, const LocalModelLibraryError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.protection_ == b.protection_;
    }

private:
    LocalModelLibraryError(Case kind, std::string text) : case_(kind), text_(std::move(text)) {}
    Case case_;
    std::string text_;
    ModelManagementProtection protection_ = ModelManagementProtection::sessionDefault;
};

}  // namespace korvel
