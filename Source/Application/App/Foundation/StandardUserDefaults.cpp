/*
 * Keeps the store in a function-local static, which C++ initialises once even when first calls
 * race.
 */
#include "Foundation/StandardUserDefaults.h"

namespace korvel {

std::shared_ptr<JSONFileUserDefaults> standardUserDefaults() {
    static const std::shared_ptr<JSONFileUserDefaults> defaults =
        std::make_shared<JSONFileUserDefaults>(JSONFileUserDefaults::defaultPath());
    return defaults;
}

}  // namespace korvel
