#pragma once

#include <cstdint>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// The error of the Client subsystem: its endpoint policy, store, keyring, HTTP client and image
// payloads.
class ProviderClientError final : public Error {
public:
    enum class Case {
        invalid,          // a refusal whose text is `message`
        http,             // the provider answered outside 200…299 with `status`
        invalidResponse,  // the provider's answer could not be used
        interrupted,      // a stream ended without its completion marker
        limit,            // a request or response exceeded a size bound
    };

    static ProviderClientError invalid(std::string message) { return ProviderClientError(Case::invalid, std::move(message), 0); }
    static ProviderClientError http(std::int64_t status) { return ProviderClientError(Case::http, {}, status); }
    static ProviderClientError invalidResponse() { return ProviderClientError(Case::invalidResponse, {}, 0); }
    static ProviderClientError interrupted() { return ProviderClientError(Case::interrupted, {}, 0); }
    static ProviderClientError limit() { return ProviderClientError(Case::limit, {}, 0); }

    Case kind() const { return case_; }
    const std::string& message() const { return message_; }
    std::int64_t status() const { return status_; }
    std::string description() const override;

    friend bool operator==(const ProviderClientError& a, const ProviderClientError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_ && a.status_ == b.status_;
    }

private:
    ProviderClientError(Case kind, std::string message, std::int64_t status)
        : case_(kind), message_(std::move(message)), status_(status) {}

    Case case_;
    std::string message_;
    std::int64_t status_;
};

}  // namespace korvel
