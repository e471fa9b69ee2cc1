#pragma once

#include "KORVELPlatform/Error.h"

namespace korvel::models {

// A call that the model library refuses because its caller broke a precondition: arrays of the
// wrong rank or size for a cache or layer, a state of the wrong form, an expert index out of
// range. Thrown instead of stopping so that the runtime fails one request and carries on.
class ModelError final : public MessageError {
public:
    using MessageError::MessageError;
};

}  // namespace korvel::models
