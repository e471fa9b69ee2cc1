/*
 * Checks how exceptions become the events a client sees. Engine errors go through a fixed table
 * from case to protocol code; for other exceptions the outcome depends on the exception type and,
 * for contract errors, on the command that was running. Events are built by commandFailureEvent
 * from a command and an exception_ptr, so nothing has to be thrown here.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELRuntimeService/RuntimeErrorMapping.h"
#include "KORVELRuntimeService/RuntimeServiceError.h"
#include "ServiceHarness.h"

namespace korvel::runtime::test {
namespace {

TEST(RuntimeErrorMapping, EachEngineRefusalHasItsProtocolCode) {
    using E = EngineError::Case;
    using C = RuntimeErrorCode;
    // Several engine cases share a code, so the code alone does not identify the cause:
    // installationRecordInvalid and revisionMismatch both become invalidModelIdentity. The
    // message, checked below, keeps them apart. A new case with its own mapping needs a row here.
    const std::pair<E, C> table[] = {
        {E::unsupportedModelIdentity, C::invalidModelIdentity},   {E::installationRecordMissing, C::modelLoadFailed},
        {E::installationRecordInvalid, C::invalidModelIdentity},  {E::revisionMismatch, C::invalidModelIdentity},
        {E::modelNotLoaded, C::modelLoadFailed},                  {E::modelIdentityRequired, C::modelLoadFailed},
        {E::generationAlreadyActive, C::modelLoadFailed},         {E::requestMemoryProfileUnavailable, C::modelLoadFailed},
        {E::completionMetadataMissing, C::generationFailed},      {E::repetitiveOutputDetected, C::repetitiveOutputDetected},
        {E::incrementalMemoryUnavailable, C::insufficientMemory}, {E::allocatorConfigurationInvalid, C::insufficientMemory},
        {E::invalidMediaReference, C::invalidMediaReference},     {E::mediaIntegrityMismatch, C::mediaIntegrityMismatch},
        {E::modelContextExceeded, C::outputBudgetFailed},         {E::modelFilesChanged, C::generationFailed},
    };
    const RuntimeCommand load = commandOf(RuntimeCommandKind::load);
    for (const auto& [engineCase, code] : table) {
        EXPECT_EQ(runtimeErrorCode(engineCase), code) << static_cast<int>(engineCase);
        // The same case goes through the full path from exception to event, which must agree with
        // the direct lookup above.
        const RuntimeEvent event = commandFailureEvent(load, std::make_exception_ptr(EngineError(engineCase)));
        EXPECT_EQ(event.kind, RuntimeEventKind::failed);
        EXPECT_EQ(event.errorCode, code);
        EXPECT_EQ(event.message, EngineError(engineCase).description());
        EXPECT_EQ(event.requestID, load.requestID);
        // The event takes its request ID from the command and starts at sequence 0, as a reply
        // that stands alone and not as part of a numbered stream.
        EXPECT_EQ(event.sequence, 0);
    }
    // Tested outside the table because this error carries an argument, which has to show up in the
    // message: "PDF" becomes "cannot process PDF input".
    const auto modality = commandFailureEvent(load, std::make_exception_ptr(EngineError::unsupportedInputModality("PDF")));
    EXPECT_EQ(modality.errorCode, C::unsupportedModality);
    EXPECT_EQ(modality.message, "The selected Local model cannot process PDF input through KORVEL's verified MLX path.");
}

TEST(RuntimeErrorMapping, OtherFailuresDependOnTheirKindAndTheCommand) {
    const RuntimeCommand preflight = commandOf(RuntimeCommandKind::preflight);
    const RuntimeCommand unload = commandOf(RuntimeCommandKind::unload);

    // Cancellation is not a failure: it has its own event kind, and both code and message stay
    // unset.
    const RuntimeEvent cancelled = commandFailureEvent(unload, std::make_exception_ptr(CancellationError()));
    EXPECT_EQ(cancelled.kind, RuntimeEventKind::cancelled);
    EXPECT_FALSE(cancelled.errorCode);
    EXPECT_FALSE(cancelled.message);

    // A service error is not overridden by the command: preflight turns a contract error into
    // outputBudgetFailed below, but here the code remains insufficientMemory.
    const auto refused = commandFailureEvent(preflight, std::make_exception_ptr(RuntimeServiceError::memoryCommitFailed()));
    EXPECT_EQ(refused.errorCode, RuntimeErrorCode::insufficientMemory);
    EXPECT_EQ(refused.message, "Local memory admission could not commit the load reservation.");

    // One exception gives different codes: outputBudgetFailed under preflight and generate,
    // modelLoadFailed under unload. The message is the error's own description. An exception_ptr
    // can be examined repeatedly, so it is shared by all the calls.
    const auto invalid = std::make_exception_ptr(RuntimeContractError(RuntimeContractError::Case::invalidCommand));
    EXPECT_EQ(commandFailureEvent(preflight, invalid).errorCode, RuntimeErrorCode::outputBudgetFailed);
    EXPECT_EQ(commandFailureEvent(unload, invalid).errorCode, RuntimeErrorCode::modelLoadFailed);
    EXPECT_EQ(commandFailureEvent(unload, invalid).message, RuntimeContractError(RuntimeContractError::Case::invalidCommand).description());
    EXPECT_EQ(commandFailureEvent(commandOf(RuntimeCommandKind::generate), invalid).errorCode, RuntimeErrorCode::outputBudgetFailed);
}

}  // namespace
}  // namespace korvel::runtime::test
