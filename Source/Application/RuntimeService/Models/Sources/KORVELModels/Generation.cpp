/*
 * Turns the outcome of a generation into reportable values: a fixed name for its stop reason and
 * its token rates.
 */
#include "KORVELModels/Generation.h"

namespace korvel::models {

std::string_view stopReasonName(GenerateStopReason reason) {
    switch (reason) {
        case GenerateStopReason::stop: return "stop";
        case GenerateStopReason::length: return "length";
        case GenerateStopReason::cancelled: return "cancelled";
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast.
    return "stop";
}

double GenerateCompletionInfo::promptTokensPerSecond() const {
    // For example, 512 tokens in 0.25 seconds give 2048.
    return promptTime > 0 ? static_cast<double>(promptTokenCount) / promptTime : 0;
}

double GenerateCompletionInfo::tokensPerSecond() const {
    return generateTime > 0 ? static_cast<double>(generationTokenCount) / generateTime : 0;
}

}  // namespace korvel::models
