/*
 * Turns an install error into the sentence shown to the user, adding the stored text only for the
 * two mismatches and the recoverable network failure.
 */
#include "LocalModels/ManagedModelInstallError.h"

namespace korvel {

std::string ManagedModelInstallError::description() const {
    switch (case_) {
    case Case::sizeMismatch: return "Downloaded size did not match the approved manifest for " + text_ + ".";
    case Case::hashMismatch: return "Downloaded content did not match the approved manifest for " + text_ + ".";
    case Case::recoverableNetwork: return "The model download was interrupted and will resume automatically. " + text_;
    case Case::invalidResponse: return "The model server returned an invalid response.";
    case Case::insufficientDisk: return "There is not enough free disk space for this installation.";
    case Case::destinationExists: return "This exact model revision is already installed.";
    case Case::paused: return "The model download is paused.";
    }
    // Reached only if `case_` holds none of the listed values. Leaving out a `default` lets
    // compilers warn when a new case has no sentence.
    return {};
}

}  // namespace korvel
