// The ledger's accounts of generation requests: reservations of requests that run in this
// process, and the plain-byte reservations of requests that run in worker processes.

#include <algorithm>

#include "KORVELCore/Memory/LocalMemorySafetyManager.h"
#include "KORVELCore/Admission/LocalRequestMemoryError.h"

namespace korvel {

namespace {

using Failure = LocalRequestMemoryError::Code;
namespace Policy = LocalRequestOutputBudgetAdmissionPolicy;

}  // namespace

// Either kind counts, so one identifier never holds two reservations that one release could not
// both end.
bool LocalMemorySafetyManager::holdsRequestReservation(const UUID& requestID) const {
    // The helper takes no lock, because its callers already hold the mutex.
    return requestReservations_.contains(requestID) || externalRequestReservations_.contains(requestID);
}

LocalRequestOutputBudgetAdmission LocalMemorySafetyManager::reserveRequestOutputBudget(
    const LocalRequestOutputBudgetArguments& arguments) {
    std::lock_guard lock(mutex_);
    // A cancellation can overtake the reservation it is meant for; cancelPreparedRequest then
    // leaves a mark that stops the request here. Erasing it spends the mark, so a second attempt
    // with the same identifier goes on to the ordinary checks.
    if (cancelledRequestIDs_.erase(arguments.requestID) > 0) throw LocalRequestMemoryError(Failure::requestCancelled);
    Policy::checkFingerprint(arguments.transmittedTextSHA256);
    if (holdsRequestReservation(arguments.requestID)) throw LocalRequestMemoryError(Failure::duplicateRequest);

    const auto current = totals();
    // Totals that could not be computed are passed on as an empty value, which keeps "unknown"
    // apart from "zero bytes left".
    const std::optional<std::uint64_t> available =
        current ? std::optional<std::uint64_t>(current->available) : std::nullopt;
    auto admission = Policy::evaluate(arguments, available, pressure_, Date::now());
    // A refusal stores nothing, so the same identifier can be tried again without counting as a
    // duplicate.
    if (admission.decision != LocalMemoryAdmissionDecision::admit) return admission;

    LocalRequestReservation reservation;
    reservation.requestID = arguments.requestID;
    reservation.modelID = arguments.modelID;
    reservation.revision = arguments.revision;
    // activateRequest compares a lower-cased fingerprint with this stored value, so it must stay
    // in the form the policy returns.
    reservation.transmittedTextSHA256 = admission.transmittedTextSHA256;
    reservation.exactPromptTokens = arguments.exactPromptTokens;
    reservation.requiredBytes = admission.calculation.reservedBytes;
    // Without a profile requestGrowthBytes has nothing to calculate from and returns an empty
    // value.
    if (arguments.incremental) reservation.growthProfile = arguments.profile;
    // The budget the policy granted, which may differ from what was asked, is the cap for
    // activation, growth figures and completion.
    reservation.maximumOutputTokens = admission.budget.effectiveOutputTokens;
    reservation.isActive = false;
    requestReservations_.emplace(arguments.requestID, std::move(reservation));
    return admission;
}

bool LocalMemorySafetyManager::activateRequest(const UUID& requestID, const std::string& modelID,
                                               const std::string& revision, const std::string& transmittedTextSHA256,
                                               std::int64_t maximumOutputTokens) {
    std::lock_guard lock(mutex_);
    const auto found = requestReservations_.find(requestID);
    if (found == requestReservations_.end()) return false;
    LocalRequestReservation& reservation = found->second;
    // Activation succeeds once, and only for exactly what was reserved: another model, revision or
    // text would need a different calculation. The token limit may be lower than the reserved one;
    // it is checked here but not stored, so later checks still use the reserved cap.
    if (reservation.isActive || reservation.modelID != modelID || reservation.revision != revision ||
        reservation.transmittedTextSHA256 != Policy::lowercasedFingerprint(transmittedTextSHA256) ||
        maximumOutputTokens <= 0 || maximumOutputTokens > reservation.maximumOutputTokens) {
        return false;
    }
    reservation.isActive = true;
    return true;
}

bool LocalMemorySafetyManager::validateActiveRequestCompletion(const UUID& requestID, std::int64_t exactPromptTokens,
                                                               std::int64_t generatedTokens) {
    std::lock_guard lock(mutex_);
    const auto found = requestReservations_.find(requestID);
    if (found == requestReservations_.end()) return false;
    const LocalRequestReservation& reservation = found->second;
    // The prompt count must match exactly, while the output may be anything from zero up to the
    // cap: with a cap of 512, 512 passes and 513 fails. The reservation stays in place; ending it
    // is releaseRequest's work.
    return reservation.isActive && reservation.exactPromptTokens == exactPromptTokens && generatedTokens >= 0 &&
           generatedTokens <= reservation.maximumOutputTokens;
}

bool LocalMemorySafetyManager::cancelPreparedRequest(const UUID& requestID) {
    std::lock_guard lock(mutex_);
    const auto found = requestReservations_.find(requestID);
    if (found == requestReservations_.end()) {
        // Nothing is reserved yet, so the identifier is remembered and the coming reservation is
        // turned away.
        cancelledRequestIDs_.insert(requestID);
        return true;
    }
    // A running request keeps its bytes until releaseRequest; dropping them here would free memory
    // that is still in use.
    if (found->second.isActive) return false;
    requestReservations_.erase(found);
    return true;
}

bool LocalMemorySafetyManager::consumeCancellationMark(const UUID& requestID) {
    std::lock_guard lock(mutex_);
    return cancelledRequestIDs_.erase(requestID) > 0;
}

void LocalMemorySafetyManager::releaseRequest(const UUID& requestID) {
    std::lock_guard lock(mutex_);
    // Works in either stage and does nothing for an unknown identifier. The mark goes too, so it
    // cannot stop a later request that reuses the identifier.
    requestReservations_.erase(requestID);
    cancelledRequestIDs_.erase(requestID);
}

std::optional<std::uint64_t> LocalMemorySafetyManager::requestGrowthBytes(const UUID& requestID,
                                                                          std::int64_t generatedTokens) {
    std::lock_guard lock(mutex_);
    const auto found = requestReservations_.find(requestID);
    if (found == requestReservations_.end()) return std::nullopt;
    const LocalRequestReservation& reservation = found->second;
    if (!reservation.isActive || !reservation.growthProfile || reservation.maximumOutputTokens < generatedTokens) {
        return std::nullopt;
    }
    // Only calculates. The lock is released before the caller can ask for growth, so growRequest
    // checks the request and the totals again.
    return reservation.growthProfile->incrementalReservationBytes(reservation.exactPromptTokens, generatedTokens);
}

bool LocalMemorySafetyManager::growRequest(const UUID& requestID, std::uint64_t requiredBytes) {
    std::lock_guard lock(mutex_);
    const auto found = requestReservations_.find(requestID);
    if (found == requestReservations_.end()) return false;
    LocalRequestReservation& reservation = found->second;
    // Growth never shrinks a reservation, and refusing smaller values also keeps the unsigned
    // subtraction below from wrapping round.
    if (!reservation.isActive || requiredBytes < reservation.requiredBytes) return false;
    const auto current = totals();
    // Only the extra bytes must fit: going from 300 to 450 needs 150 available. High pressure
    // refuses growth even when there is room, and a refusal leaves the old reservation as it was.
    if (!current || current->available < requiredBytes - reservation.requiredBytes || isAtLeastHigh(pressure_)) {
        return false;
    }
    // The new total replaces the old one; adding it would count the first bytes twice.
    reservation.requiredBytes = requiredBytes;
    return true;
}

std::optional<std::uint64_t> LocalMemorySafetyManager::requestReservationBytes(const UUID& requestID) {
    std::lock_guard lock(mutex_);
    const auto found = requestReservations_.find(requestID);
    // Empty means no reservation in this process; worker requests are not looked up here.
    if (found == requestReservations_.end()) return std::nullopt;
    return found->second.requiredBytes;
}

LocalExternalRequestMemoryAdmission LocalMemorySafetyManager::reserveExternalRequest(const UUID& requestID,
                                                                                     std::uint64_t requiredBytes) {
    std::lock_guard lock(mutex_);
    // Zero bytes, high pressure and an identifier held by either kind of request are refused
    // before any totals are summed.
    if (requiredBytes == 0 || isAtLeastHigh(pressure_) || holdsRequestReservation(requestID)) return {};
    const auto current = totals();
    if (!current || current->available < requiredBytes) return {};

    const auto host = evaluateHostMemory(requiredBytes);
    // The ledger's own limit has passed but the host has objected; its verdict is returned so the
    // caller can see the reason, which the plain refusals above do not carry.
    if (host && host->rejectionReason) return {false, host};
    externalRequestReservations_.emplace(requestID, requiredBytes);
    return {true, host};
}

LocalExternalRequestMemoryAdmission LocalMemorySafetyManager::resizeExternalRequest(const UUID& requestID,
                                                                                    std::uint64_t requiredBytes,
                                                                                    std::uint64_t observedAllocatedBytes) {
    std::lock_guard lock(mutex_);
    const auto found = externalRequestReservations_.find(requestID);
    // An equal size is allowed and gives an increase of zero, which still refreshes the
    // observation. A smaller one is refused, so the subtraction below cannot wrap.
    if (found == externalRequestReservations_.end() || requiredBytes < found->second) return {};
    const std::uint64_t increase = requiredBytes - found->second;
    const auto current = totals();
    // A refusal here returns before the worker's observation is recorded.
    if (!current || current->available < increase || isAtLeastHigh(pressure_)) return {};

    // The worker cannot have allocated more of this request than was granted to it.
    externalObservedBytes_.insert_or_assign(requestID,
                                            ExternalObservation{std::min(found->second, observedAllocatedBytes), uptime_()});
    // The host is asked about the increase alone: from 600 to 900 bytes, about 300. If it refuses,
    // the grant stays at 600 while the new observation is kept.
    const auto host = evaluateHostMemory(increase);
    if (host && host->rejectionReason) return {false, host};
    found->second = requiredBytes;
    return {true, host};
}

bool LocalMemorySafetyManager::reserveExternalRequestBytes(const UUID& requestID, std::uint64_t requiredBytes) {
    // Takes no lock itself, since reserveExternalRequest does and a second one would deadlock. The
    // host's verdict is dropped, so false does not say which check failed.
    return reserveExternalRequest(requestID, requiredBytes).isAdmitted;
}

void LocalMemorySafetyManager::releaseExternalRequest(const UUID& requestID) {
    std::lock_guard lock(mutex_);
    // Both entries go together; an observation left behind would be attached to a later request
    // with the same identifier.
    externalRequestReservations_.erase(requestID);
    externalObservedBytes_.erase(requestID);
}

}  // namespace korvel
