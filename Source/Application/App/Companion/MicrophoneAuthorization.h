#pragma once

#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// Whether this program may use the microphone. The Linux desktop grants every program the
// microphone, so the driver treats a missing authorisation as `authorized`; tests give the rest.
class MicrophoneAuthorization {
public:
    enum class Status { notDetermined, restricted, denied, authorized };

    virtual ~MicrophoneAuthorization() = default;
    // Main thread.
    virtual Status status() = 0;
    // Asks the user once and answers whether access was granted. Main thread.
    virtual Task<bool> requestAccess() = 0;
};

}  // namespace korvel
