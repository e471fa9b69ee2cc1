/*
 * Maps a refusal's reason code to the full text the user reads, with one switch whose branches all
 * return. Both LocalMemoryAdmissionPresentation and KORVELSetupModelQuickTestError draw on it, so
 * a change of wording here shows in both.
 */
#include "Application/Workspace/LocalMemoryAdmissionReasonText.h"

namespace korvel {

std::string localMemoryAdmissionReasonText(LocalMemoryReasonCode reason) {
    switch (reason) {
        // This code names an admission and so explains no refusal; it gets the same general text
        // as the final return, and the two should change together.
        case LocalMemoryReasonCode::admittedMeasuredEnvelope:
            return "KORVEL could not complete the Local memory reservation. Try again. If the problem continues, contact support.";
        case LocalMemoryReasonCode::unknownRequiredCapacity:
            return "KORVEL does not have a verified memory requirement for the selected Local model. Choose another installed "
                   "model or contact support.";
        // The Quick Test error words this reason itself, so an edit here does not reach it.
        case LocalMemoryReasonCode::insufficientEffectiveBudget:
            return "This operation exceeds the available Local memory budget. Choose a smaller model, reduce the transmitted "
                   "context, finish another Local request, or increase the limit in Settings > Models.";
        case LocalMemoryReasonCode::pressureBlocksNewWork:
            return "The system is reporting high memory pressure. Close other apps or wait for memory pressure to fall, then "
                   "try again.";
        case LocalMemoryReasonCode::arithmeticOverflow:
            return "KORVEL could not calculate a safe memory reservation. Reduce the request size or choose a smaller Local "
                   "model, then try again. If the problem continues, contact support.";
        case LocalMemoryReasonCode::hostMemoryUnavailable:
            return "KORVEL could not read this computer’s system memory status. Try again. If the problem continues, contact "
                   "support.";
        case LocalMemoryReasonCode::staleHostMemorySnapshot:
            return "The system memory reading is out of date. Try again.";
        // Concerns the computer's free memory, not KORVEL's own budget, so the advice leaves out
        // raising the limit in Settings.
        case LocalMemoryReasonCode::insufficientHostMemory:
            return "This computer currently has insufficient available memory for this operation. Close other apps or finish "
                   "another Local request, then try again.";
    }
    // Reached only by a value that no branch above names.
    return "KORVEL could not complete the Local memory reservation. Try again. If the problem continues, contact support.";
}

}  // namespace korvel
