#include "KORVELPlatform/ErrorDescription.h"

#include "KORVELPlatform/Error.h"

namespace korvel {

std::string describeError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const Error& described) {
        return described.description();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
    }
    return "The operation couldn\u2019t be completed.";
}

}  // namespace korvel
