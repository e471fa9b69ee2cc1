#pragma once

// The evidence that a person accepted a curated model's terms and authorised its download: one
// immutable record file per acceptance, "ModelAcknowledgements/<model id>/<lower-case uuid>.json"
// under the store's root (the "Compliance" folder of the storage root). The model library
// recomputes the terms digest with `termsDigestSHA256` to decide whether a record still counts,
// so the file layout, the keys and the digest form are a contract with it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

struct ModelAcknowledgementConsent {
    bool acceptedTerms = false;
    bool authorizedNetworkDownload = false;

    friend bool operator==(const ModelAcknowledgementConsent&, const ModelAcknowledgementConsent&) = default;
};

struct ModelAcknowledgementRecord {
    std::int64_t schemaVersion = 1;
    UUID id;  // upper case in the file's JSON, lower case in its name
    std::string modelID;
    std::string repository;
    std::string revision;
    std::string publisher;
    std::string licence;
    std::string commercialUse;
    std::string termsDigestAlgorithm;  // "SHA-256"
    std::string termsDigestSHA256;
    std::string acknowledgementVersion;
    std::string applicationVersion;
    std::string applicationBuild;
    Date acknowledgedAt;  // ISO-8601 in whole seconds in the file
    bool acceptedTerms = false;
    bool authorizedNetworkDownload = false;
    std::string networkHost;

    friend bool operator==(const ModelAcknowledgementRecord&, const ModelAcknowledgementRecord&) = default;
};

// Every key required, others ignored. The date follows the active ScopedDateCodingForm; the store
// writes and reads ISO-8601.
JSON toJSON(const ModelAcknowledgementRecord& record);
void fromJSON(const JSON& json, ModelAcknowledgementRecord& out);

// SHA-256, lower-case hex, over the compact JSON of acknowledgementVersion, commercialUse,
// licence, modelID, publisher, repository and revision in that order, strings escaped as the
// reference encoder writes them: quotation mark, reverse solidus and control characters escaped,
// and every solidus as "\/" ("org/name" enters as "org\/name").
std::string termsDigestSHA256(const CuratedModel& model, std::string_view acknowledgementVersion);

// No text of its own; the model library shows messages of its own.
class ModelAcknowledgementError final : public Error {
public:
    enum class Case { consentRequired, invalidRecord, recordAlreadyExists };
    explicit ModelAcknowledgementError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }
    std::string description() const override;
    friend bool operator==(const ModelAcknowledgementError& a, const ModelAcknowledgementError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// One call at a time (serialised inside). Several stores over one root may write at once: each
// record has its own name, and a record name is never replaced.
class ModelAcknowledgementStore final {
public:
    static constexpr std::string_view directoryName = "ModelAcknowledgements";
    static constexpr std::string_view networkHost = "huggingface.co";

    // Touches no file.
    explicit ModelAcknowledgementStore(const std::filesystem::path& rootURL);

    // Validates (consent, a model that is not blocked, a 40-character revision, non-blank
    // version and build texts, an id that names one folder), then writes the record file: a
    // temporary sibling flushed to disk, moved into place without replacing anything. Throws
    // ModelAcknowledgementError, FileError or std::filesystem errors; nothing is left on failure.
    ModelAcknowledgementRecord record(const CuratedModel& model, std::string_view acknowledgementVersion,
                                      std::string_view applicationVersion, std::string_view applicationBuild,
                                      const ModelAcknowledgementConsent& consent, Date acknowledgedAt,
                                      const UUID& recordID);

    // Every record, in ascending order of its relative path; empty without the folder. The first
    // file that cannot be read or decoded fails the whole call.
    std::vector<ModelAcknowledgementRecord> records();

    const std::filesystem::path& rootURL() const { return rootURL_; }

private:
    std::filesystem::path rootURL_;
    std::mutex mutex_;
};

}  // namespace korvel

template <>
struct std::hash<korvel::ModelAcknowledgementConsent> {
    std::size_t operator()(const korvel::ModelAcknowledgementConsent& consent) const noexcept;
};
template <>
struct std::hash<korvel::ModelAcknowledgementRecord> {
    std::size_t operator()(const korvel::ModelAcknowledgementRecord& record) const noexcept;
};
