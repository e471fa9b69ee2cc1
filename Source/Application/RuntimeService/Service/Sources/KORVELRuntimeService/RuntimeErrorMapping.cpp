/*
 * Turns engine error cases and caught exceptions into the codes and events the client receives.
 * commandFailureEvent rethrows the stored exception so that the type of the matching catch clause
 * chooses the reply, and asks runtimeErrorCode for the code when the engine raised the error.
 * Neither function keeps state between calls.
 */
#include "KORVELRuntimeService/RuntimeErrorMapping.h"

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCProtocol.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELRuntimeService/RuntimeServiceError.h"

namespace korvel::runtime {

RuntimeErrorCode runtimeErrorCode(EngineError::Case engineCase) {
    using E = EngineError::Case;
    using C = RuntimeErrorCode;
    // Several cases share one code, so the code alone does not tell them apart: revisionMismatch
    // and installationRecordInvalid both become invalidModelIdentity. commandFailureEvent sends
    // the engine's description beside the code, which keeps the difference visible.
    switch (engineCase) {
        case E::unsupportedInputModality: return C::unsupportedModality;
        case E::unsupportedModelIdentity: return C::invalidModelIdentity;
        case E::installationRecordMissing: return C::modelLoadFailed;
        case E::installationRecordInvalid: return C::invalidModelIdentity;
        case E::revisionMismatch: return C::invalidModelIdentity;
        case E::modelNotLoaded: return C::modelLoadFailed;
        case E::modelIdentityRequired: return C::modelLoadFailed;
        case E::generationAlreadyActive: return C::modelLoadFailed;
        case E::requestMemoryProfileUnavailable: return C::modelLoadFailed;
        case E::completionMetadataMissing: return C::generationFailed;
        case E::repetitiveOutputDetected: return C::repetitiveOutputDetected;
        case E::incrementalMemoryUnavailable: return C::insufficientMemory;
        case E::allocatorConfigurationInvalid: return C::insufficientMemory;
        case E::invalidMediaReference: return C::invalidMediaReference;
        case E::mediaIntegrityMismatch: return C::mediaIntegrityMismatch;
        case E::modelContextExceeded: return C::outputBudgetFailed;
        case E::modelFilesChanged: return C::generationFailed;
    }
    // Each listed case returns, so only a value without a line above gets here; a case added to
    // the engine and not to this switch is reported as a load failure.
    return C::modelLoadFailed;
}

RuntimeEvent commandFailureEvent(const RuntimeCommand& command, const std::exception_ptr& error) {
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = command.requestID;
    event.kind = RuntimeEventKind::failed;
    try {
        // The pointer must hold an exception, because rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        // A cancellation replaces the kind set above and leaves without an error code or message.
        event.kind = RuntimeEventKind::cancelled;
        return event;
    } catch (const EngineError& engineError) {
        event.errorCode = runtimeErrorCode(engineError.kind());
        event.message = engineError.description();
        return event;
    } catch (const RuntimeServiceError& serviceError) {
        event.errorCode = RuntimeErrorCode::insufficientMemory;
        event.message = serviceError.description();
        return event;
    } catch (...) {
    }
    // Only errors outside the three types above reach this point, since their clauses return; the
    // command's kind is then the one clue to the code.
    const bool budgeted = command.kind == RuntimeCommandKind::preflight || command.kind == RuntimeCommandKind::generate;
    event.errorCode = budgeted ? RuntimeErrorCode::outputBudgetFailed : RuntimeErrorCode::modelLoadFailed;
    event.message = runtimeErrorDescription(error);
    return event;
}

}  // namespace korvel::runtime
