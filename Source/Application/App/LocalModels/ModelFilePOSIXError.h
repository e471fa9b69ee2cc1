#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// A file-system call of the model library that failed with a POSIX error code. Its description is
// the system's own text for the code (strerror). Codes the platform does not name become EIO.
class ModelFilePOSIXError final : public Error {
public:
    explicit ModelFilePOSIXError(int code);
    // The code as thrown; never one the platform does not list.
    int code() const { return code_; }
    std::string description() const override;

    // `code` when the platform names it, EIO otherwise.
    static int listedCode(int code);

private:
    int code_;
};

}  // namespace korvel
