/*
 * Supplies the default refusal for simulated memory pressure and the conversion of a captured
 * exception into text.
 */
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCProtocol.h"

#include "KORVELPlatform/Error.h"

namespace korvel {

void KORVELRuntimeXPCProtocol::injectMemoryPressureForTesting(std::string level, KORVELRuntimeDataReply reply) {
    (void)level;
    reply(std::nullopt, std::make_exception_ptr(MessageError("The runtime service does not simulate memory pressure.")));
}

std::string runtimeErrorDescription(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined, so "no error" must leave here, as empty text.
    if (!error) return {};
    try {
        // An `exception_ptr` can only be inspected by rethrowing it.
        std::rethrow_exception(error);
    } catch (const Error& known) {
        return known.description();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "The runtime reported an unknown error.";
    }
}

}  // namespace korvel
