/*
 * Maps each refusal code to one fixed sentence, without naming the sheet concerned.
 */
#include "Companion/OskaSpriteError.h"

namespace korvel {

std::string OskaSpriteError::description() const {
    switch (code_) {
        case Code::missingResource: return "The Companion's bundled artwork is missing.";
        case Code::invalidManifest: return "The Companion's animation layout is invalid.";
        case Code::invalidData: return "The Companion's bundled artwork could not be read safely.";
        case Code::integrityMismatch: return "The Companion's bundled artwork does not match this application build.";
    }
    // Reached only when code_ holds a value outside the enumerators.
    return {};
}

}  // namespace korvel
