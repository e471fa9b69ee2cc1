/*
 * Answers which payload a state has by its case, so that a stored placeholder, such as the 0
 * behind `installed`, is not mistaken for a real figure.
 */
#include "LocalModels/LocalModelState.h"

namespace korvel {

std::optional<double> LocalModelState::fraction() const {
    switch (case_) {
    case Case::downloading:
    case Case::waitingForNetwork:
    case Case::retryScheduled:
    case Case::paused: return fraction_;
    case Case::failed:
    case Case::notInstalled:
    case Case::installed: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Date> LocalModelState::retryDate() const {
    if (case_ == Case::retryScheduled) return retryDate_;
    return std::nullopt;
}

// Goes through the accessors, so a fraction or date the case does not carry takes no part.
bool operator==(const LocalModelState& a, const LocalModelState& b) {
    return a.case_ == b.case_ && a.fraction() == b.fraction() && a.retryDate() == b.retryDate() && a.message_ == b.message_;
}

}  // namespace korvel
