#pragma once

#include <optional>

#include "LocalModels/ManagedModelInstallError.h"

namespace korvel {

// What the chunked downloader does with a response before writing any of its body: refuse it
// (and end the transfer with the carried error), append the body to the bytes already in the
// target file, or truncate the file and write the body from the start. Plain value; any thread.
class ModelResponseDisposition {
public:
    enum class Case { reject, append, restart };

    static ModelResponseDisposition reject(ManagedModelInstallError error) { return ModelResponseDisposition(Case::reject, std::move(error)); }
    static ModelResponseDisposition append() { return ModelResponseDisposition(Case::append, std::nullopt); }
    static ModelResponseDisposition restart() { return ModelResponseDisposition(Case::restart, std::nullopt); }

    Case kind() const { return case_; }
    // Present exactly for `reject`.
    const std::optional<ManagedModelInstallError>& error() const { return error_; }

    friend bool operator==(const ModelResponseDisposition& a, const ModelResponseDisposition& b) {
        return a.case_ == b.case_ && a.error_ == b.error_;
    }

private:
    ModelResponseDisposition(Case kind, std::optional<ManagedModelInstallError> error) : case_(kind), error_(std::move(error)) {}

    Case case_;
    std::optional<ManagedModelInstallError> error_;
};

}  // namespace korvel
