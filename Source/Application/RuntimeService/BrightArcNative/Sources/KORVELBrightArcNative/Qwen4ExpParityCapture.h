#pragma once

#include <map>
#include <string>

#include "KORVELArray/Array.h"

namespace korvel::brightarc {

// Intermediates of a module's last capturing forward call, by name, for comparing the network
// with a reference implementation stage by stage.
using Qwen4ExpParityCapture = std::map<std::string, mx::Array>;

}  // namespace korvel::brightarc
