#pragma once

#include <cstdint>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel::mx {

// A call that the array library refuses: shapes that do not fit together, an axis or index out
// of range, a type the operation does not take. These are caller faults; throwing them instead
// of stopping lets the runtime fail one request and carry on.
class ArrayError final : public MessageError {
public:
    using MessageError::MessageError;
};

// An allocation that would take the active memory above the memory limit even after the buffer
// cache was dropped, or that the system refused. Nothing was allocated; the process goes on.
class MemoryLimitError final : public Error {
public:
    MemoryLimitError(std::uint64_t requestedBytes, std::uint64_t activeBytes, std::uint64_t limitBytes,
                     bool systemRefused);
    std::string description() const override;

    std::uint64_t requestedBytes() const { return requestedBytes_; }
    std::uint64_t activeBytes() const { return activeBytes_; }
    std::uint64_t limitBytes() const { return limitBytes_; }
    bool systemRefused() const { return systemRefused_; }

private:
    std::uint64_t requestedBytes_;
    std::uint64_t activeBytes_;
    std::uint64_t limitBytes_;
    bool systemRefused_;
};

}  // namespace korvel::mx
