#pragma once

#include <optional>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why the managed model installer stopped an installation. `description()` is the text the
// Local models views show. Two errors are equal when they are the same case with equal texts and,
// for `recoverableNetwork`, equal retry delays (both none, or both present and equal).
class ManagedModelInstallError final : public Error {
public:
    enum class Case { sizeMismatch, hashMismatch, recoverableNetwork, invalidResponse, insufficientDisk, destinationExists, paused };

    // A file's byte count differs from the manifest; `name` is a manifest path, or only the
    // file name where the downloader found too many bytes.
    static ManagedModelInstallError sizeMismatch(std::string name) { return {Case::sizeMismatch, std::move(name), std::nullopt}; }
    // A finished file's digest differs from the manifest.
    static ManagedModelInstallError hashMismatch(std::string path) { return {Case::hashMismatch, std::move(path), std::nullopt}; }
    // A transient failure; the library waits and resumes. `detail` is a whole sentence;
    // `retryAfterSeconds` is the server's requested delay, when it gave one.
    static ManagedModelInstallError recoverableNetwork(std::string detail, std::optional<double> retryAfterSeconds) {
        return {Case::recoverableNetwork, std::move(detail), retryAfterSeconds};
    }
    static ManagedModelInstallError invalidResponse() { return {Case::invalidResponse, {}, std::nullopt}; }
    static ManagedModelInstallError insufficientDisk() { return {Case::insufficientDisk, {}, std::nullopt}; }
    static ManagedModelInstallError destinationExists() { return {Case::destinationExists, {}, std::nullopt}; }
    static ManagedModelInstallError paused() { return {Case::paused, {}, std::nullopt}; }

    Case kind() const { return case_; }
    // The path of the two mismatches or the detail of `recoverableNetwork`; empty otherwise.
    const std::string& text() const { return text_; }
    // Only `recoverableNetwork` can carry one.
    std::optional<double> retryAfterSeconds() const { return retryAfterSeconds_; }
    std::string description() const override;

    friend bool operator==(const ManagedModelInstallError& a, const ManagedModelInstallError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.retryAfterSeconds_ == b.retryAfterSeconds_;
    }

private:
    ManagedModelInstallError(Case kind, std::string text, std::optional<double> retryAfterSeconds)
        : case_(kind), text_(std::move(text)), retryAfterSeconds_(retryAfterSeconds) {}

    Case case_;
    std::string text_;
    std::optional<double> retryAfterSeconds_;
};

}  // namespace korvel
