/*
 * Forwards to whichever error the variant holds, through their common base.
 */
#include "Companion/OskaSpriteFailure.h"

namespace korvel {

std::string OskaSpriteFailure::description() const {
    return std::visit([](const Error& error) { return error.description(); }, error_);
}

}  // namespace korvel
