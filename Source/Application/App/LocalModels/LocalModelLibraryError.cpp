/*
 * Turns an error value into the text shown to the user, choosing by `case_` alone. Most cases have
 * a fixed sentence, `protectedModel` also reads `protection_`, and the two cases built with a
 * message use `text_`, one as the whole text and the other after a "Reason:" prefix.
 */
#include "LocalModels/LocalModelLibraryError.h"

namespace korvel {

std::string LocalModelLibraryError::description() const {
    switch (case_) {
    case Case::operationInProgress: return "Another Local model operation is still in progress.";
    case Case::modelAlreadyInstalled: return "This exact managed model revision is already installed.";
    case Case::destinationAlreadyExists: return "KORVEL refused to overwrite an existing managed model directory.";
    case Case::installationValidationFailed: return text_;
    case Case::invalidFallbackCandidate: return "Only the installed, validated protected-fallback catalogue model can be designated.";
    case Case::modelNotInstalled: return "This exact managed model revision is not installed.";
    case Case::acknowledgementMissing: return "The applicable model licence acknowledgement could not be verified.";
    case Case::protectedModel:
        // Any role other than `fallback` gets the Default wording.
        return protection_ == ModelManagementProtection::fallback ? "Choose another Fallback model before disabling or removing this model."
                                                                  : "Choose another Default model before disabling or removing this model.";
    case Case::factoryResetPreparationFailed:
        return "Factory reset preparation stopped. Installed models and preferences were not reset; download cleanup may be partial. "
               "Reason: " +
               text_;
    }
    // Each enumerator returns above. With no `default` label, a compiler can still warn when a new
    // one is left out.
    return {};
}

}  // namespace korvel
