/*
 * Builds the one error case that carries outside text and turns each case into the sentence shown
 * to the user. The factory sets the case through the constructor and then fills message_, which
 * equality compares along with the case; description appends it for that case alone, so the other
 * texts are fixed.
 */
#include "Runtime/WorkerError.h"

namespace korvel {

WorkerError WorkerError::transportFailure(std::string message) {
    WorkerError error(Case::transportFailure);
    error.message_ = std::move(message);
    return error;
}

std::string WorkerError::description() const {
    switch (case_) {
        case Case::transportFailure:
            return "The Session-owned Local runtime connection failed: " + message_;
        case Case::missingEmbeddedExecutable:
            return "KORVEL could not locate the embedded Session worker executable.";
        case Case::startupTimedOut:
            // Names ten seconds whatever the configured start-up limit.
            return "The isolated Local worker did not become ready within 10 seconds.";
        case Case::invalidHandshake:
            return "KORVEL could not establish the Session worker identity handshake.";
        case Case::unavailable:
            return "The Session-owned Local runtime is unavailable.";
        case Case::invalidMessage:
            return "The Session-owned Local runtime returned an invalid message.";
        case Case::replyTimedOut:
            return "The Session-owned Local runtime did not reply within the allowed time. Its worker must exit before it can be replaced.";
    }
    // Reached only when case_ holds a value outside the enumerators. The switch has no default, so
    // a compiler that checks enum switches can warn about a case added without a text.
    return {};
}

}  // namespace korvel
