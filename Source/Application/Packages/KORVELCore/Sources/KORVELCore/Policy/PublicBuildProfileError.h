#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// The refusal of the approvals loader, the build profile loaders and the approvals cross-check.
// No text of its own: every caller fails closed and shows words of its own.
class PublicBuildProfileError final : public Error {
public:
    enum class Case { invalidShape, invalidConfiguration, invalidApprovalManifest, unapprovedModel, distributionNotAuthorized };

    explicit PublicBuildProfileError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }
    std::string description() const override;
    friend bool operator==(const PublicBuildProfileError& a, const PublicBuildProfileError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace korvel
