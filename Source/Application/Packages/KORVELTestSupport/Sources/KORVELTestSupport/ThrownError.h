#pragma once

#include <optional>

namespace korvel::test {

// The error of type E that `operation` throws, or nothing when it returns normally. Exceptions of
// other types pass through and fail the test that called it.
template <class E, class Operation>
std::optional<E> thrownError(Operation&& operation) {
    try {
        operation();
    } catch (const E& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace korvel::test
