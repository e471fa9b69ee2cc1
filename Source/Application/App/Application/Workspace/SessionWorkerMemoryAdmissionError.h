#pragma once

#include <string>

#include "KORVELCore/Memory/LocalMemoryRecords.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// The memory ledger refused a Session worker's model load. Its description depends only on the
// record's reason code.
class SessionWorkerMemoryAdmissionError final : public Error {
public:
    explicit SessionWorkerMemoryAdmissionError(LocalMemoryAdmissionRecord record) : record_(std::move(record)) {}

    const LocalMemoryAdmissionRecord& record() const { return record_; }
    std::string description() const override;

private:
    LocalMemoryAdmissionRecord record_;
};

}  // namespace korvel
