#pragma once

#include <string>
#include <utility>
#include <vector>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a Session export failed. `invalidManifest` and `invalidExportBundle` carry the problems the
// validator found, in its order; the other cases carry nothing. `unavailable`: this build writes
// no Session exports (its text is the generic one). File-system and encoding failures reach the
// caller as their own errors, not as this one.
class KORVELSessionExportError final : public Error {
public:
    enum class Case { unavailable, invalidManifest, invalidExportBundle, noFormatsSelected, cannotCreatePDF, cannotPaginatePDF };

    explicit KORVELSessionExportError(Case c, std::vector<std::string> problems = {})
        : case_(c), problems_(std::move(problems)) {}
    static KORVELSessionExportError invalidManifest(std::vector<std::string> problems) {
        return KORVELSessionExportError(Case::invalidManifest, std::move(problems));
    }
    static KORVELSessionExportError invalidExportBundle(std::vector<std::string> problems) {
        return KORVELSessionExportError(Case::invalidExportBundle, std::move(problems));
    }

    Case errorCase() const { return case_; }
    const std::vector<std::string>& problems() const { return problems_; }
    std::string description() const override;

private:
    Case case_;
    std::vector<std::string> problems_;
};

}  // namespace korvel
