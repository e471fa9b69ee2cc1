#pragma once

namespace korvel {

// The role that keeps a model from being removed or disabled: the model new Sessions prefer, or
// the model that serves as the fallback.
enum class ModelManagementProtection { sessionDefault, fallback };

}  // namespace korvel
