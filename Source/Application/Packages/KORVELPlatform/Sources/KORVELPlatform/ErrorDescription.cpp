/*
 * Rethrows a captured exception so that the order of the catch clauses picks its text; `Error`
 * comes first because it is itself a `std::exception`.
 */
#include "KORVELPlatform/ErrorDescription.h"

#include "KORVELPlatform/Error.h"

namespace korvel {

std::string errorDescription(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return "The operation couldn\u2019t be completed.";
}

}  // namespace korvel
