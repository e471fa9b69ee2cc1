#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// A Session worker's exit could not be confirmed, so its Session stays unavailable and no
// replacement worker is started.
class SessionWorkerLifecycleError final : public Error {
public:
    enum class Case { terminationUnconfirmed };

    explicit SessionWorkerLifecycleError(Case kind = Case::terminationUnconfirmed) : case_(kind) {}
    Case kind() const { return case_; }
    std::string description() const override {
        return "KORVEL could not confirm that this Session's Local worker exited. The Session remains unavailable, and KORVEL "
               "did not start a replacement worker.";
    }

private:
    Case case_;
};

}  // namespace korvel
