#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

struct ProviderConnection;

// What a provider declares about one model of a Client connection, bound to the connection
// settings it was discovered under: a record whose `binding` differs from the binding of the
// connection's current settings (`bindingFor`) is stale and counts as absent. Declarations are
// the provider's claims, read from its metadata; nothing here sends a request. Plain value; any
// thread.
struct ProviderCapabilities {
    enum class State { supported, unsupported, unknown };
    enum class Feature { text, images, audio, video, tools, structuredOutput, streaming };

    struct Declaration {
        State state = State::unknown;
        std::string source;  // the source label it came from, or "Conflicting provider declarations"

        friend bool operator==(const Declaration&, const Declaration&) = default;
    };

    // Every limit a provider declares is read only within 1…this.
    static constexpr std::int64_t maximumDeclaredTokens = 10'000'000;
    // Status of a record no metadata has filled yet.
    static constexpr std::string_view undeclaredStatus = "No capability metadata declared; capabilities remain unknown.";
    // Status once the record holds any declaration or limit.
    static constexpr std::string_view declaredStatus =
        "Provider-declared metadata; inference and Client feature support are separate.";
    // The source of a declaration that two statements contradicted; it stays `unknown`.
    static constexpr std::string_view conflictSource = "Conflicting provider declarations";

    std::string modelID;
    Date checkedAt;
    std::string binding;  // 64 lower-case hexadecimal digits
    std::map<std::string, Declaration> declarations;  // keyed by the feature's raw value
    std::optional<std::int64_t> contextTokens;  // the smallest declared, 1…10,000,000
    std::optional<std::int64_t> outputTokens;   // the smallest declared, 1…10,000,000
    std::optional<std::string> limitsSource;    // the last source that declared either limit
    std::string status;

    // The record discovery starts from for one model: nothing declared, no limits.
    static ProviderCapabilities fresh(std::string modelID, Date checkedAt, std::string binding);

    // The declared state; `unknown` for a feature without a declaration.
    State state(Feature feature) const;
    // Whether the record was made under the connection's current settings.
    bool isCurrent(const ProviderConnection& connection) const;

    // Merges one provider metadata object (a JSON object) into the record, labelling what it
    // declares with `source` ("GET models", "GET models/{id}", "GET <path>"). Metadata naming
    // another model, values of the wrong type and out-of-range numbers contribute nothing; it
    // never fails. Only fixed keys are looked up.
    void absorb(const JSON& metadata, std::string_view source);

    // The SHA-256, as lower-case hexadecimal, of the connection's fingerprint, "|" and its
    // capability metadata path (none reads as empty).
    static std::string bindingFor(const ProviderConnection& connection);

    // Accepts an absent or empty path and a relative one of letters, digits, "-", "_", "." and
    // "/" (at most 160 bytes, no empty, "." or ".." segment, no leading or trailing "/"). Throws
    // ProviderClientError::invalid otherwise.
    static void validatePath(const std::optional<std::string>& path);
    // The model ID as one percent-encoded URL path component ("a/b" → "a%2Fb"), or none for an
    // ID that is empty, over 512 bytes, holds a control or format character, or has an empty,
    // "." or ".." segment between slashes.
    static std::optional<std::string> modelPathComponent(std::string_view modelID);

    friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

template <>
struct EnumCoding<ProviderCapabilities::State> {
    using S = ProviderCapabilities::State;
    static constexpr std::array<std::pair<S, std::string_view>, 3> cases{
        {{S::supported, "supported"}, {S::unsupported, "unsupported"}, {S::unknown, "unknown"}}};
};

template <>
struct EnumCoding<ProviderCapabilities::Feature> {
    using F = ProviderCapabilities::Feature;
    static constexpr std::array<std::pair<F, std::string_view>, 7> cases{{{F::text, "text"},
                                                                          {F::images, "images"},
                                                                          {F::audio, "audio"},
                                                                          {F::video, "video"},
                                                                          {F::tools, "tools"},
                                                                          {F::structuredOutput, "structuredOutput"},
                                                                          {F::streaming, "streaming"}}};
};

// The raw value of a feature: "text", "images", "audio", "video", "tools", "structuredOutput",
// "streaming".
const char* rawValue(ProviderCapabilities::Feature feature);

JSON toJSON(const ProviderCapabilities::Declaration& declaration);
void fromJSON(const JSON& json, ProviderCapabilities::Declaration& out);
// Dates follow the coding form of the writer or reader (seconds since 2001 unless it asks for
// ISO-8601).
JSON toJSON(const ProviderCapabilities& capabilities);
void fromJSON(const JSON& json, ProviderCapabilities& out);

}  // namespace korvel
