/*
 * Fixes the stored form of the memory records: enumeration names, JSON keys, default values,
 * equality and hashing, and the texts of request errors. admittedRecord supplies one filled-in
 * record that the round-trip and set tests share, while a nearly empty record shows the defaults
 * and which keys are left out. A change to a name, a default or a required key here also changes
 * which saved JSON can still be read.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "KORVELCore/Memory/LocalMemoryRecords.h"
#include "KORVELCore/Admission/LocalRequestMemoryError.h"

using namespace korvel;

namespace {

// The figures agree with each other: the 8 GiB budget minus 3 GiB pending leaves 5368709120
// available, and on the host 20000000000 - 4294967296 - 0 = 15705032704, which covers the 3 GiB
// required.
LocalMemoryAdmissionRecord admittedRecord() {
    LocalMemoryAdmissionRecord record;
    record.reservationID = UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    record.modelID = "CM-MODEL";
    record.revision = "abc";
    record.machineMemoryBytes = 34359738368ULL;
    record.configuredMaxBytes = 8589934592ULL;
    record.protectedSystemReserveBytes = 4294967296ULL;
    record.effectiveBudgetBytes = 8589934592ULL;
    record.pendingReservationBytes = 3221225472ULL;
    record.requiredBytes = 3221225472ULL;
    record.availableBytes = 5368709120ULL;
    record.decision = LocalMemoryAdmissionDecision::admit;
    record.reasonCode = LocalMemoryReasonCode::admittedMeasuredEnvelope;
    record.evidenceID = "measured-1";
    // 789.25 has an exact binary form, so it can be compared for equality after the trip through
    // JSON.
    record.timestamp = Date{789.25};
    LocalHostMemoryAdmission host;
    host.snapshot = LocalHostMemorySnapshot{10.5, 34359738368ULL, 20000000000ULL, LocalMemoryPressure::normal};
    host.protectedHeadroomBytes = 4294967296ULL;
    host.pendingUnobservedBytes = 0;
    host.requiredBytes = 3221225472ULL;
    host.availableForIncrementalAllocationBytes = 15705032704ULL;
    record.hostAdmission = host;
    return record;
}

}  // namespace

TEST(LocalMemoryRecords, EnumerationsUseTheirCaseNamesAsRawValues) {
    EXPECT_EQ(enumFromRaw<LocalMemoryPressure>("high"), LocalMemoryPressure::high);
    // Names are matched with their case, so High is unknown and gives an empty result here, but an
    // exception when decoded from JSON.
    EXPECT_EQ(enumFromRaw<LocalMemoryPressure>("High"), std::nullopt);
    EXPECT_EQ(rawValue(LocalMemoryReasonCode::staleHostMemorySnapshot), "staleHostMemorySnapshot");
    EXPECT_EQ(rawValue(LocalMemoryAdmissionDecision::rejectUnsafe), "rejectUnsafe");
    EXPECT_TRUE(isAtLeastHigh(LocalMemoryPressure::emergency));
    EXPECT_FALSE(isAtLeastHigh(LocalMemoryPressure::elevated));
    try {
        decodeJSON<LocalMemoryPressure>(JSON("High"));
        // Without this line the test would also pass if decoding returned a value instead of
        // throwing.
        FAIL() << "decoded an unknown pressure";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    }
}

TEST(LocalMemoryRecords, EnvelopeRequiresEveryField) {
    const LocalMemoryEnvelope envelope{"CM-A", "r1", 3221225472ULL, "evidence", true};
    const JSON json = toJSON(envelope);
    EXPECT_EQ(decodeJSON<LocalMemoryEnvelope>(json), envelope);
    for (const char* key : {"modelID", "revision", "requiredBytes", "evidenceID", "protectsFallback"}) {
        // A fresh copy for each key means that exactly one field is missing per check, so an
        // exception can be put down to that key.
        JSON missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<LocalMemoryEnvelope>(missing), DecodingError) << key;
    }
    JSON negative = json;
    // The field is unsigned, so -1 has to be refused; a plain conversion would wrap it to a huge
    // requirement.
    negative["requiredBytes"] = -1;
    EXPECT_THROW(decodeJSON<LocalMemoryEnvelope>(negative), DecodingError);
}

TEST(LocalMemoryRecords, AdmissionRecordRoundTripsAndOmitsAbsentKeys) {
    const auto record = admittedRecord();
    const JSON json = toJSON(record);
    EXPECT_EQ(json["reservationID"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(json["timestamp"], 789.25);
    // admittedRecord does not set the version, so 5 is the default of the record and this line has
    // to follow when that default changes.
    EXPECT_EQ(json["policyVersion"], 5);
    EXPECT_EQ(decodeJSON<LocalMemoryAdmissionRecord>(json), record);

    // Just the two names are set, so the decision and reason checked below are defaults: a record
    // nobody has filled in reads as blocked, not as admitted.
    LocalMemoryAdmissionRecord blocked;
    blocked.modelID = "CM-A";
    blocked.revision = "r";
    const JSON blockedJSON = toJSON(blocked);
    for (const char* key : {"reservationID", "requiredBytes", "evidenceID", "hostAdmission"}) {
        EXPECT_FALSE(blockedJSON.contains(key)) << key;
    }
    EXPECT_EQ(blockedJSON["decision"], "blockUnknown");
    EXPECT_EQ(blockedJSON["reasonCode"], "unknownRequiredCapacity");

    JSON withNulls = blockedJSON;
    // Absent values are written by leaving the key out, but an explicit null is read the same way.
    // This leniency is for optional fields; pressure has a default in the record and must still be
    // present in the JSON.
    withNulls["reservationID"] = nullptr;
    withNulls["hostAdmission"] = nullptr;
    EXPECT_EQ(decodeJSON<LocalMemoryAdmissionRecord>(withNulls), blocked);
    JSON withoutPressure = blockedJSON;
    withoutPressure.erase("pressure");
    EXPECT_THROW(decodeJSON<LocalMemoryAdmissionRecord>(withoutPressure), DecodingError);
}

TEST(LocalMemoryRecords, RecordsServeAsSetMembers) {
    const auto record = admittedRecord();
    auto other = record;
    // Changes one number inside the nested host admission, which exists because admittedRecord
    // sets it. Equality has to look into that nested value, or other would merge with record and
    // the set would hold 1 instead of 2.
    other.hostAdmission->availableForIncrementalAllocationBytes = 1;
    std::unordered_set<LocalMemoryAdmissionRecord> records{record, record, other};
    EXPECT_EQ(records.size(), 2u);
    // The two envelopes differ in the last flag alone, so that flag has to take part in equality
    // as well.
    std::unordered_set<LocalMemoryEnvelope> envelopes{{"a", "r", 1, "e", false}, {"a", "r", 1, "e", true}};
    EXPECT_EQ(envelopes.size(), 2u);
}

TEST(LocalMemoryRecords, RequestMemoryErrorTexts) {
    using Code = LocalRequestMemoryError::Code;
    // The full sentences are compared, so any rewording of a description has to be made here too.
    const std::pair<Code, const char*> cases[] = {
        {Code::requestCancelled, "The request was cancelled before Local memory admission completed."},
        {Code::duplicateRequest, "A Local memory reservation already exists for this request."},
        {Code::invalidProfile, "The selected model does not provide a valid request-memory profile."},
        {Code::arithmeticOverflow, "The request-memory calculation exceeded its safe arithmetic range."},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(LocalRequestMemoryError(code).description(), text);
}
