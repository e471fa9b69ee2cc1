#pragma once

// The network's modules report no errors of their own: their shape and configuration
// preconditions are promises their callers keep (the configuration is validated and the loaders
// check every tensor before a layer runs). A broken promise still must not stop the process or
// read out of bounds, so it throws mx::ArrayError whose text names the condition; the runtime
// fails that one request and carries on.

#include <string>

namespace korvel::brightarc {

// Throws mx::ArrayError with `message` as its text.
[[noreturn]] void qwen4ExpPreconditionFailure(const std::string& message);

inline void qwen4ExpRequire(bool holds, const char* message) {
    if (!holds) qwen4ExpPreconditionFailure(message);
}

}  // namespace korvel::brightarc
