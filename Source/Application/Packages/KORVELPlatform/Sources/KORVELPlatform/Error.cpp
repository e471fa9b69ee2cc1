/*
 * Builds the cached text behind `what()` and the generic sentence for errors without one.
 */
#include "KORVELPlatform/Error.h"

namespace korvel {

const char* Error::what() const noexcept {
    try {
        // If `description()` throws, the flag stays unset and the next call tries again. The
        // returned pointer lives as long as this error.
        std::call_once(whatOnce_, [this] { whatCache_ = description(); });
        return whatCache_.c_str();
    } catch (...) {
        return "error";
    }
}

std::string genericErrorDescription(std::string_view module, std::string_view errorType, int ordinal) {
    std::string text = "The operation couldn\u2019t be completed. (";
    text.append(module);
    text.push_back('.');
    text.append(errorType);
    text.append(" error ");
    text.append(std::to_string(ordinal));
    text.append(".)");
    return text;
}

}  // namespace korvel
