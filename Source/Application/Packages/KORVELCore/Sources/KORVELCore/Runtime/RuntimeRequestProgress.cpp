/*
 * Checks one progress report, derives its rate and codes it as JSON. validate() judges a report on
 * its own; RuntimeEventSequenceValidator compares it with the one before.
 */
#include "KORVELCore/Runtime/RuntimeRequestProgress.h"

#include <cmath>

#include "KORVELCore/Runtime/RuntimeContractError.h"

namespace korvel {

void RuntimeRequestProgress::validate() const {
    // A total of at least 1 means that 0 of 0 is refused, while 0 of 1 and 1 of 1 both pass.
    const bool valid = totalUnits >= 1 && completedUnits >= 0 && completedUnits <= totalUnits && std::isfinite(elapsedSeconds) &&
                       elapsedSeconds >= 0;
    if (!valid) throw RuntimeContractError(RuntimeContractError::Case::invalidRequestProgress);
}

std::optional<double> RuntimeRequestProgress::unitsPerSecond() const {
    if (completedUnits < 1 || !std::isfinite(elapsedSeconds) || !(elapsedSeconds > 0)) return std::nullopt;
    const double rate = static_cast<double>(completedUnits) / elapsedSeconds;
    // Finite inputs can still overflow: 1 unit in 1e-310 seconds gives a quotient beyond the range
    // of a double.
    if (!std::isfinite(rate)) return std::nullopt;
    return rate;
}

JSON toJSON(const RuntimeRequestProgress& progress) {
    return JSONObjectWriter()
        .field("stage", progress.stage)
        .field("completedUnits", progress.completedUnits)
        .field("totalUnits", progress.totalUnits)
        .field("elapsedSeconds", progress.elapsedSeconds)
        .take();
}

void fromJSON(const JSON& json, RuntimeRequestProgress& out) {
    const JSONObjectReader reader(json);
    RuntimeRequestProgress value;
    reader.required("stage", value.stage);
    reader.required("completedUnits", value.completedUnits);
    reader.required("totalUnits", value.totalUnits);
    reader.required("elapsedSeconds", value.elapsedSeconds);
    // Reached only when all four reads succeed, so out is not left half filled.
    out = value;
}

}  // namespace korvel
