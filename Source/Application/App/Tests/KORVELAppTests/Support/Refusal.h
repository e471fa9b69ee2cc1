#pragma once

#include <exception>
#include <functional>
#include <string>

#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"

namespace korvel::test {

// The description of what `action` throws, or "" when it returns; cancellation as "cancelled".
inline std::string refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (...) {
        return errorDescription(std::current_exception());
    }
    return {};
}

}  // namespace korvel::test
