/*
 * Replaces a zero, negative or unnamed code with EIO before storing it, so strerror is asked only
 * about codes the platform names.
 */
#include "LocalModels/ModelFilePOSIXError.h"

#include <cerrno>
#include <cstring>

namespace korvel {

ModelFilePOSIXError::ModelFilePOSIXError(int code) : code_(listedCode(code)) {}

int ModelFilePOSIXError::listedCode(int code) {
    return code > 0 && ::strerrorname_np(code) != nullptr ? code : EIO;
}

std::string ModelFilePOSIXError::description() const { return std::strerror(code_); }

}  // namespace korvel
