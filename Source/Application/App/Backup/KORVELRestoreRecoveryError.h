#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a journaled data restore could not be finished or undone.
class KORVELRestoreRecoveryError final : public Error {
public:
    enum class Case { invalidJournal, rollbackIncomplete, sourceChanged };

    explicit KORVELRestoreRecoveryError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }

    std::string description() const override { return description(case_); }
    static std::string description(Case kind);

    friend bool operator==(const KORVELRestoreRecoveryError& a, const KORVELRestoreRecoveryError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace korvel
