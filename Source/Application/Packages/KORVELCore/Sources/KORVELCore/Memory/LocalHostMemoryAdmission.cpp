/*
 * Turns raw page counts into a snapshot of available host memory, and decides whether a required
 * number of bytes fits in such a snapshot. The decision subtracts protected headroom and pending
 * bytes from what is available and compares the rest with the requirement, carrying its inputs
 * along in the answer. Impossible or overflowing figures end in no snapshot or a refusal, not in a
 * wrapped number. JSON conversion and hashing for both records follow.
 */
#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"

#include <cmath>

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

namespace {

// A power of two has a single bit set, so clearing its lowest bit gives 0: 8 & 7 is 0, but 12 & 11
// is 8. Zero needs its own test, as it would pass the bit test.
bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Negative zero counts as zero; NaN and infinities are unusable.
bool isUsableUptime(double value) { return std::isfinite(value) && !(value < 0); }

}  // namespace

std::optional<LocalHostMemorySnapshot> LocalHostMemorySnapshot::fromPageCounts(
    double capturedAtUptime, std::uint64_t physicalMemoryBytes, std::uint64_t pageSize, std::uint64_t free,
    std::uint64_t inactive, std::uint64_t /*speculative*/, std::uint64_t internalPages, std::uint64_t purgeable,
    std::uint64_t wired, std::uint64_t compressor, LocalMemoryPressure pressure) {
    // Requiring internalPages to be at least purgeable keeps the unsigned subtraction below from
    // wrapping.
    if (!isPowerOfTwo(pageSize) || physicalMemoryBytes == 0 || internalPages < purgeable) return std::nullopt;
    const auto reclaimablePages = checkedAdd(free, inactive);
    auto usedPages = checkedAdd(internalPages - purgeable, wired);
    // An overflow in the first sum leaves usedPages empty, and the check below catches it together
    // with this one.
    if (usedPages) usedPages = checkedAdd(*usedPages, compressor);
    if (!reclaimablePages || !usedPages) return std::nullopt;
    const auto reclaimableBytes = checkedMultiply(*reclaimablePages, pageSize);
    const auto usedBytes = checkedMultiply(*usedPages, pageSize);
    if (!reclaimableBytes || !usedBytes) return std::nullopt;
    // Besides rejecting inconsistent counts, this keeps physical minus used from wrapping.
    if (*reclaimableBytes > physicalMemoryBytes || *usedBytes > physicalMemoryBytes) return std::nullopt;
    // The smaller of two estimates wins. With 4096-byte pages and 40960 bytes physical, free 2 and
    // inactive 3 give 20480 reclaimable; internal 5, purgeable 1, wired 2 and compressor 1 give 7
    // used pages, or 28672 bytes. That leaves 12288, which is below 20480 and becomes the result.
    const std::uint64_t available = std::min(physicalMemoryBytes - *usedBytes, *reclaimableBytes);
    return LocalHostMemorySnapshot{capturedAtUptime, physicalMemoryBytes, available, pressure};
}

namespace LocalHostMemoryAdmissionPolicy {

// The inputs are copied into the answer before any check, so a refusal still shows the figures it
// was given.
LocalHostMemoryAdmission evaluate(const std::optional<LocalHostMemorySnapshot>& snapshot, double nowUptime,
                                  std::uint64_t requiredBytes, std::optional<std::uint64_t> pendingUnobservedBytes,
                                  std::uint64_t protectedHeadroomBytes) {
    LocalHostMemoryAdmission answer;
    answer.snapshot = snapshot;
    answer.protectedHeadroomBytes = protectedHeadroomBytes;
    answer.pendingUnobservedBytes = pendingUnobservedBytes;
    answer.requiredBytes = requiredBytes;

    // Writes to the shared answer and returns a copy. Refusals made through it leave the available
    // figure at its initial value.
    const auto reject = [&](LocalMemoryReasonCode reason) {
        answer.rejectionReason = reason;
        return answer;
    };

    if (!snapshot) return reject(LocalMemoryReasonCode::hostMemoryUnavailable);
    const double captured = snapshot->capturedAtUptime;
    // A reading whose time is not a number cannot be shown or compared; it is dropped.
    if (!std::isfinite(captured)) answer.snapshot.reset();
    // This reads the parameter, not the answer's copy, which may just have been reset. A finite
    // but negative capture time is refused here while its snapshot stays in the answer.
    if (snapshot->physicalMemoryBytes == 0 || snapshot->availableMemoryBytes > snapshot->physicalMemoryBytes ||
        !isUsableUptime(nowUptime) || !isUsableUptime(captured)) {
        return reject(LocalMemoryReasonCode::hostMemoryUnavailable);
    }

    // Both times are finite by now, which matters because a NaN age would fail both comparisons
    // and pass as fresh. A reading from 100 is accepted at 102 and stale at 102.5; at 99 its age
    // is negative, which is also stale.
    const double age = nowUptime - captured;
    if (age < 0 || age > maximumSnapshotAge) return reject(LocalMemoryReasonCode::staleHostMemorySnapshot);
    if (snapshot->pressure != LocalMemoryPressure::normal) return reject(LocalMemoryReasonCode::pressureBlocksNewWork);
    if (!pendingUnobservedBytes) return reject(LocalMemoryReasonCode::arithmeticOverflow);

    const std::uint64_t available = snapshot->availableMemoryBytes;
    std::uint64_t remaining = 0;
    // Subtracting in steps avoids both a wrapped difference and an overflowing sum of headroom and
    // pending bytes. With 10 available, headroom 4 and pending 3, the remainder is 3: a
    // requirement of 3 fits and 4 does not.
    if (available >= protectedHeadroomBytes && available - protectedHeadroomBytes >= *pendingUnobservedBytes) {
        remaining = available - protectedHeadroomBytes - *pendingUnobservedBytes;
    }
    answer.availableForIncrementalAllocationBytes = remaining;
    // The first two tests are repeated because a remainder of 0 is ambiguous. With 5 available,
    // headroom 4, pending 3 and nothing required, 0 >= 0 would hold although pending bytes are not
    // covered.
    const bool fits = available >= protectedHeadroomBytes &&
                      available - protectedHeadroomBytes >= *pendingUnobservedBytes && remaining >= requiredBytes;
    if (!fits) answer.rejectionReason = LocalMemoryReasonCode::insufficientHostMemory;
    return answer;
}

}  // namespace LocalHostMemoryAdmissionPolicy

JSON toJSON(const LocalHostMemorySnapshot& value) {
    return JSONObjectWriter()
        .field("capturedAtUptime", value.capturedAtUptime)
        .field("physicalMemoryBytes", value.physicalMemoryBytes)
        .field("availableMemoryBytes", value.availableMemoryBytes)
        .field("pressure", value.pressure)
        .take();
}

void fromJSON(const JSON& json, LocalHostMemorySnapshot& out) {
    const JSONObjectReader reader(json);
    // Only the shape is decoded. Impossible figures, such as more available than physical, are
    // left for evaluate to refuse.
    LocalHostMemorySnapshot value;
    reader.required("capturedAtUptime", value.capturedAtUptime);
    reader.required("physicalMemoryBytes", value.physicalMemoryBytes);
    reader.required("availableMemoryBytes", value.availableMemoryBytes);
    reader.required("pressure", value.pressure);
    out = value;
}

JSON toJSON(const LocalHostMemoryAdmission& value) {
    return JSONObjectWriter()
        .optional("snapshot", value.snapshot)
        .field("protectedHeadroomBytes", value.protectedHeadroomBytes)
        .optional("pendingUnobservedBytes", value.pendingUnobservedBytes)
        .field("requiredBytes", value.requiredBytes)
        .field("availableForIncrementalAllocationBytes", value.availableForIncrementalAllocationBytes)
        .optional("rejectionReason", value.rejectionReason)
        .take();
}

void fromJSON(const JSON& json, LocalHostMemoryAdmission& out) {
    const JSONObjectReader reader(json);
    LocalHostMemoryAdmission value;
    // The optional keys mirror the writer: an absent pending total means it could not be formed,
    // which is different from 0.
    reader.optional("snapshot", value.snapshot);
    reader.required("protectedHeadroomBytes", value.protectedHeadroomBytes);
    reader.optional("pendingUnobservedBytes", value.pendingUnobservedBytes);
    reader.required("requiredBytes", value.requiredBytes);
    reader.required("availableForIncrementalAllocationBytes", value.availableForIncrementalAllocationBytes);
    reader.optional("rejectionReason", value.rejectionReason);
    out = std::move(value);
}

}  // namespace korvel

// Uses the four fields that the defaulted equality compares.
std::size_t std::hash<korvel::LocalHostMemorySnapshot>::operator()(
    const korvel::LocalHostMemorySnapshot& value) const noexcept {
    return korvel::hashValues(value.capturedAtUptime, value.physicalMemoryBytes, value.availableMemoryBytes,
                              value.pressure);
}

// Includes the rejection reason, so answers with the same figures but different outcomes can hash
// apart.
std::size_t std::hash<korvel::LocalHostMemoryAdmission>::operator()(
    const korvel::LocalHostMemoryAdmission& value) const noexcept {
    return korvel::hashValues(value.snapshot, value.protectedHeadroomBytes, value.pendingUnobservedBytes,
                              value.requiredBytes, value.availableForIncrementalAllocationBytes,
                              value.rejectionReason);
}
