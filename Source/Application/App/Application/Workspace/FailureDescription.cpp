/*
 * Rethrows the stored exception so that the catch clauses can choose the text by its dynamic type.
 */
#include "Application/Workspace/FailureDescription.h"

#include "KORVELPlatform/Error.h"

namespace korvel {

std::string failureDescription(const std::exception_ptr& failure) {
    try {
        // A null pointer throws nothing, so control falls through to the generic sentence.
        if (failure) std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return "The operation couldn’t be completed.";
}

}  // namespace korvel
